#include "cli/framework/orv_cli_cmd_builder.h"

namespace orv::cli::framework {

OrvCliCmdBuilder& OrvCliCmdBuilder::SetCommand(const std::string& value) {
    command = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetType(const std::string& value) {
    type = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetDesc(const std::string& value) {
    desc = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetOrvCliSdkCmdFun(OrvCliSdkCmdFun fun) {
    cmdFun = fun;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::AddParam(const char* shortName, const char* longName, const char* desc) {
    options.push_back(OrvCliSdkOptionsInfo{shortName, longName, desc});
    return *this;
}

OrvCliSdkCmdInfo OrvCliCmdBuilder::Build() const {
    return OrvCliSdkCmdInfo{command, type, desc, options, cmdFun};
}

}  // namespace orv::cli::framework
