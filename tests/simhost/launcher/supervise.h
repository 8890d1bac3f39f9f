#ifndef SIMHOST_LAUNCHER_SUPERVISE_H
#define SIMHOST_LAUNCHER_SUPERVISE_H

#include <string>
#include <vector>

namespace simhost {

// Runs the command as a child, forwards termination signals to it, reaps every orphan the
// command leaves (the launcher is their subreaper) and, once the command has ended, ends every
// process still descending from the launcher. Returns the command's exit status (128 + signal
// when a signal ended it, 127 when it could not be run).
int SuperviseCommand(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv);

}  // namespace simhost

#endif
