#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_SDK_CMD_INFO_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_SDK_CMD_INFO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orv::cli::framework {

// One option of a command; names are stored without their dashes.
struct OrvCliSdkOptionsInfo {
    std::string shortName;
    std::string longName;
    std::string desc;
};

// What a command's callback hands back to the executor.
struct OrvCliSdkResult {
    // 0 printed unchanged, 1 word-wrapped, anything else not printed (the run fails).
    int32_t displayType = 0;
    std::string message;
};

// Receives only the options given, keyed by long option name.
using OrvCliSdkCmdFun = OrvCliSdkResult (*)(const std::map<std::string, std::string>& options);

struct OrvCliSdkCmdInfo {
    std::string command;
    std::string type;
    std::string desc;
    std::vector<OrvCliSdkOptionsInfo> options;
    OrvCliSdkCmdFun cmdFun = nullptr;
};

}  // namespace orv::cli::framework

#endif
