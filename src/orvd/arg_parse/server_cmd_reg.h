#ifndef ORV_ORVD_ARG_PARSE_SERVER_CMD_REG_H
#define ORV_ORVD_ARG_PARSE_SERVER_CMD_REG_H

#include <map>
#include <string>

#include "cli/framework/orv_cli_sdk_cmd_info.h"

namespace orv::cli::reg {

// The daemon's one command, "start" "server", with its five options.
orv::cli::framework::OrvCliSdkCmdInfo SetServerConfig();
void RegisterServerModuleSDK();
// Stores the options given in Args and prints the configuration now in force.
orv::cli::framework::OrvCliSdkResult CliSetServerConfFunc(const std::map<std::string, std::string>& options);

}  // namespace orv::cli::reg

#endif
