#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_SDK_ECHO_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_SDK_ECHO_H

#include <cstdint>
#include <string>

#include "cli/framework/orv_cli_sdk_cmd_info.h"

namespace orv::cli::framework {

// Runs the command the parser matched and shows what its callback returns.
class OrvCliSdkEcho {
public:
    static OrvCliSdkEcho& GetInstance() {
        static OrvCliSdkEcho instance;
        return instance;
    }

    OrvCliSdkEcho(const OrvCliSdkEcho&) = delete;
    OrvCliSdkEcho& operator=(const OrvCliSdkEcho&) = delete;

    // 0 the message was shown; 1 no callback, or a display type other than 0 and 1.
    uint32_t ExecuteCommand();
    static uint32_t StringPrintDisplay(const std::string& text);
    static uint32_t IndividualWordsDisplay(const std::string& text);

private:
    OrvCliSdkEcho() = default;
    ~OrvCliSdkEcho() = default;

    // The matched definition, copied from the parser.
    OrvCliSdkCmdInfo cmdInfo;
};

}  // namespace orv::cli::framework

#endif
