#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_PROCESS_CTL_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_PROCESS_CTL_H

#include <cstdint>
#include <string>
#include <vector>

namespace orv::common {

class ArgsUtil {
public:
    // The first argc entries of argv, the program name first.
    static std::vector<std::string> argsToVector(const int& argc, char** argv);
};

// The driver both programs call once their commands are registered.
class OrvCliProcessCtl {
public:
    // 0 the command ran; 1 a parse error, no callback or an unknown display type; 2 help was printed.
    // A callback still running after 30 seconds ends the process with status 14.
    static uint32_t MainExecuteProcess(const int& argc, char** argv);
    [[noreturn]] static void SignalHandler(int signal);
};

}  // namespace orv::common

#endif
