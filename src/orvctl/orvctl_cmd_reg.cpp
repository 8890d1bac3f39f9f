/*
 * Describes the orvctl commands to the CLI parser and supplies the functions that carry them out.
 * Each description holds a pointer to its handler, so the parser can call it with the options it
 * read. Three handlers share one path: check the required option, serialise a request under a
 * fixed key, send it as a single message. The recover handler works in its own process instead,
 * going through logger, CPU topology, libvirt and VM list in turn and stopping at the first step
 * that fails. Success and failure both come back as a wrapped message.
 */
#include "orvctl/orvctl_cmd_reg.h"

#include <iostream>
#include <vector>

#include "cli/framework/orv_cli_cmd_builder.h"
#include "cli/framework/orv_cli_parse.h"
#include "cli/socket/socket_client.h"
#include "common/cmd_serialize.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/vm_info.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/cluster_sched/cluster_sched.h"

namespace orv::cli::reg {
namespace {

using orv::cli::framework::OrvCliCmdBuilder;
using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkResult;
using orv::common::CmdOption;
using orv::common::CmdSerialize;
using orv::common::Logger;
using orv::common::OutputType;
using orv::sched::ClusterSched;
using orv::sched::acquire::CpuHelper;
using orv::sched::acquire::LibvirtHelper;

using OptionMap = std::map<std::string, std::string>;

constexpr int32_t DISPLAY_WRAPPED = 1;
// This is 200 * 1024 * 1024.
constexpr uint64_t LOG_FILE_MAX_SIZE = 209715200;
constexpr int32_t LOG_FILE_NUM = 5;

// These words serve both as what the parser matches and, joined in pairs, as the key of the
// request. Changing one changes the command line and the message together.
const char* const SET = "set";
const char* const CONFIG = "config";
const char* const QUERY = "query";
const char* const AFFINITY = "affinity";
const char* const OPT = "opt";
const char* const REASSIGN = "reassign";
const char* const RECOVER = "recover";
const char* const SCHED_POLICY = "sched-policy";
const char* const SCOPE = "scope";

const char* const MISSING_PARAM = "ERROR: Missing the specific param. Please try 'orvctl --help' for more info.";
const char* const SUCCESS = "Success to execute command";
const char* const FAILED = "Failed to execute command";

// The first field is the same for success and failure, so the message text alone tells them apart.
OrvCliSdkResult Wrapped(const char* message) {
    return OrvCliSdkResult{DISPLAY_WRAPPED, message};
}

// The three remote commands differ only in the option they need and the request's key.
OrvCliSdkResult SendRequest(const OptionMap& options, const char* requiredOption, const std::string& key) {
    // Tested before anything is built, so a command without its option sends nothing. Presence is
    // enough: an empty value passes.
    if (options.find(requiredOption) == options.end()) {
        return Wrapped(MISSING_PARAM);
    }
    CmdOption request;
    request.cmd = key;
    // The whole map goes along, not just the required option.
    request.params = options;
    std::string text;
    (void)CmdSerialize::Serialize(request, text);
    return Wrapped(orv::common::sendSingleMessage(text) ? SUCCESS : FAILED);
}

// For steps that fail before libvirt is started. The reason goes straight to stdout because the
// logger is either not ready or set to OUTPUT_NONE at that point.
OrvCliSdkResult RecoverStepFailed(const std::string& line) {
    std::cout << line << std::endl;
    return Wrapped(FAILED);
}

// For failures from LibvirtHelper::Init onwards, including that call itself. DeInit closes a
// connection only if it finds one alive, so it can follow an Init that never connected.
OrvCliSdkResult RecoverStepFailedWithLibvirt(const std::string& line) {
    std::cout << line << std::endl;
    (void)LibvirtHelper::GetInstance().DeInit();
    return Wrapped(FAILED);
}

uint32_t InitLogger(OutputType type) {
    return Logger::Instance().Init(orv::common::LOG_DIR, orv::common::LOG_NAME, LOG_FILE_MAX_SIZE, LOG_FILE_NUM, type);
}

}  // namespace

// The long option name has to be the constant that CliSetConfFunc looks up, or the handler would
// report a missing parameter.
OrvCliSdkCmdInfo SetConfig() {
    return OrvCliCmdBuilder()
        .SetCommand(SET)
        .SetType(CONFIG)
        .SetDesc("Set config.")
        .SetOrvCliSdkCmdFun(CliSetConfFunc)
        .AddParam("sp", SCHED_POLICY,
                  "Set scheduling policy, with valid values including dynamicAffinity and affinity.")
        .Build();
}

OrvCliSdkCmdInfo QueryAffinity() {
    return OrvCliCmdBuilder()
        .SetCommand(QUERY)
        .SetType(AFFINITY)
        .SetDesc("Query vm cpu affinity info")
        .SetOrvCliSdkCmdFun(CliQueryAffinityFunc)
        .AddParam("s", SCOPE,
                  "Query virtual machine vCPU affinity: 'all' to retrieve affinity information for all virtual "
                  "machines, 'uuid' to fetch affinity details for a specific virtual machine.")
        .Build();
}

// Shares its command word with Recover, so the type word is what separates the two.
OrvCliSdkCmdInfo Reassign() {
    return OrvCliCmdBuilder()
        .SetCommand(OPT)
        .SetType(REASSIGN)
        .SetDesc("Reassign vm cpu affinity")
        .SetOrvCliSdkCmdFun(CliOptReassignFunc)
        .AddParam("s", SCOPE,
                  "Realign virtual machine vCPU: 'all' to reschedule all virtual machines, 'uuid' to reconfigure a "
                  "specific virtual machine's CPU affinity.")
        .Build();
}

// Takes no parameter: the handler works on the whole VM list and ignores its options.
OrvCliSdkCmdInfo Recover() {
    return OrvCliCmdBuilder()
        .SetCommand(OPT)
        .SetType(RECOVER)
        .SetDesc("recover vm cpu affinity")
        .SetOrvCliSdkCmdFun(CliOptRecoverFunc)
        .Build();
}

void RegisterCliModuleSDK() {
    std::vector<OrvCliSdkCmdInfo> cmdInfos{SetConfig(), QueryAffinity(), Reassign(), Recover()};
    OrvCliParse::OrvCliRegisterSdkCmdInfo(cmdInfos);
}

// The key is the two words without a separator: "set" and "config" give "setconfig". The next two
// handlers form "queryaffinity" and "optreassign" the same way.
OrvCliSdkResult CliSetConfFunc(const OptionMap& options) {
    return SendRequest(options, SCHED_POLICY, std::string(SET) + CONFIG);
}

OrvCliSdkResult CliQueryAffinityFunc(const OptionMap& options) {
    return SendRequest(options, SCOPE, std::string(QUERY) + AFFINITY);
}

OrvCliSdkResult CliOptReassignFunc(const OptionMap& options) {
    return SendRequest(options, SCOPE, std::string(OPT) + REASSIGN);
}

// The log lines of the discovery steps are dropped; those of the restore itself are shown.
OrvCliSdkResult CliOptRecoverFunc(const OptionMap& /*options*/) {
    if (InitLogger(OutputType::OUTPUT_NONE) != 0) {
        return RecoverStepFailed("Log module init failed.");
    }
    // Reads nothing new; it checks the two sizes computed during static initialisation.
    if (CpuHelper::Init() != 0) {
        return RecoverStepFailed("Cpu helper init failed.");
    }
    // An empty map means that no online CPU could be read. The returned copy is dropped because
    // the topology also stays in the singleton.
    if (CpuHelper::GetInstance().GenCpuTopology().empty()) {
        return RecoverStepFailed("Get Cpu topology info failed.");
    }
    if (LibvirtHelper::GetInstance().Init() != 0) {
        return RecoverStepFailedWithLibvirt("Libvirt helper init failed.");
    }
    orv::common::VmInfoMap vms;
    if (LibvirtHelper::GetInstance().GetVmInfoList(vms) != 0) {
        return RecoverStepFailedWithLibvirt("Get vm info failed.");
    }
    if (InitLogger(OutputType::OUTPUT_CONSOLE) != 0) {
        return RecoverStepFailedWithLibvirt("Log module init failed. outType=" +
                                            std::to_string(static_cast<int32_t>(OutputType::OUTPUT_CONSOLE)));
    }
    // An empty VM map is not treated as a failure and is passed on like any other.
    ClusterSched::GetInstance().RecoverVmVcpu(vms);
    return Wrapped(SUCCESS);
}

}  // namespace orv::cli::reg
