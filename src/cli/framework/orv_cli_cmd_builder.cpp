/*
 * Collects a command definition field by field. The setters replace earlier values and return the
 * builder so calls can be chained; Build returns a copy of what has been gathered.
 */
#include "cli/framework/orv_cli_cmd_builder.h"

namespace orv::cli::framework {

OrvCliCmdBuilder& OrvCliCmdBuilder::SetCommand(const std::string& value) {
    cmdInfo.command = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetType(const std::string& value) {
    cmdInfo.type = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetDesc(const std::string& value) {
    cmdInfo.desc = value;
    return *this;
}

OrvCliCmdBuilder& OrvCliCmdBuilder::SetOrvCliSdkCmdFun(OrvCliSdkCmdFun fun) {
    cmdInfo.cmdFun = fun;
    return *this;
}

// Options keep the order of these calls, which is also the order the help lists them in.
OrvCliCmdBuilder& OrvCliCmdBuilder::AddParam(const char* shortName, const char* longName, const char* desc) {
    cmdInfo.options.push_back(OrvCliSdkOptionsInfo{shortName, longName, desc});
    return *this;
}

OrvCliSdkCmdInfo OrvCliCmdBuilder::Build() const {
    return cmdInfo;
}

}  // namespace orv::cli::framework
