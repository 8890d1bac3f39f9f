#ifndef ORV_ORVCTL_ORVCTL_CMD_REG_H
#define ORV_ORVCTL_ORVCTL_CMD_REG_H

#include <map>
#include <string>

#include "cli/framework/orv_cli_sdk_cmd_info.h"

namespace orv::cli::reg {

// The control tool's four commands, registered in this order.
orv::cli::framework::OrvCliSdkCmdInfo SetConfig();
orv::cli::framework::OrvCliSdkCmdInfo QueryAffinity();
orv::cli::framework::OrvCliSdkCmdInfo Reassign();
orv::cli::framework::OrvCliSdkCmdInfo Recover();
void RegisterCliModuleSDK();

// Requests to the daemon: the reply is printed as it came, the message says whether it was sent.
orv::cli::framework::OrvCliSdkResult CliSetConfFunc(const std::map<std::string, std::string>& options);
orv::cli::framework::OrvCliSdkResult CliQueryAffinityFunc(const std::map<std::string, std::string>& options);
orv::cli::framework::OrvCliSdkResult CliOptReassignFunc(const std::map<std::string, std::string>& options);
// Writes the libvirt pinning of every running VM back, without the daemon.
orv::cli::framework::OrvCliSdkResult CliOptRecoverFunc(const std::map<std::string, std::string>& options);

}  // namespace orv::cli::reg

#endif
