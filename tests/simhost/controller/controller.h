#ifndef SIMHOST_CONTROLLER_CONTROLLER_H
#define SIMHOST_CONTROLLER_CONTROLLER_H

#include <string>
#include <vector>

namespace simhost {

// `simhost vm|libvirt|fault|cpusets ...` inside `simhost run`; returns the exit status.
int RunController(const std::vector<std::string>& args);

}  // namespace simhost

#endif
