#ifndef SIMHOST_LAUNCHER_RUN_COMMAND_H
#define SIMHOST_LAUNCHER_RUN_COMMAND_H

#include <string>
#include <vector>

namespace simhost {

inline constexpr int kExitSkipped = 77;

// `simhost run --host DESCRIPTION [--libvirt VARIANT] -- COMMAND...`; args start after "run".
int RunLauncher(const std::vector<std::string>& args);

}  // namespace simhost

#endif
