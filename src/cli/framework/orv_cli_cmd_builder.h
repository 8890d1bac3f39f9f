#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_CMD_BUILDER_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_CMD_BUILDER_H

#include <string>

#include "cli/framework/orv_cli_sdk_cmd_info.h"

namespace orv::cli::framework {

// Fills a command definition step by step; names are judged only when the definition is registered.
class OrvCliCmdBuilder {
public:
    OrvCliCmdBuilder& SetCommand(const std::string& value);
    OrvCliCmdBuilder& SetType(const std::string& value);
    OrvCliCmdBuilder& SetDesc(const std::string& value);
    OrvCliCmdBuilder& SetOrvCliSdkCmdFun(OrvCliSdkCmdFun fun);
    OrvCliCmdBuilder& AddParam(const char* shortName, const char* longName, const char* desc);
    OrvCliSdkCmdInfo Build() const;

private:
    OrvCliSdkCmdInfo cmdInfo;
};

}  // namespace orv::cli::framework

#endif
