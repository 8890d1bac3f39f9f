/*
 * Answers the daemon's text requests: a message is decoded into a command word and parameters, the
 * word selects a handler from a constant table, and the handler fills the reply and returns a
 * status. Handlers check their parameters before they touch anything, then work through Args for
 * the policy or ClusterSched for affinity and reassignment. Refusals differ in the reply text,
 * while the status is the same RET_FAILED.
 */
#include "orvd/api/api.h"

#include <sstream>

#include "common/cmd_serialize.h"
#include "common/logger.h"
#include "common/vm_affinity.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/cluster_sched/cluster_sched.h"

namespace orv::sched {

namespace {

using Params = std::map<std::string, std::string>;

const char* const POLICY_AFFINITY = "affinity";
const char* const POLICY_DYNAMIC_AFFINITY = "dynamicAffinity";
const char* const SET_CONFIG_SUCCESS = "SetConfig success.";

uint32_t Fail(std::string& reply, const std::string& text) {
    reply = text;
    ORV_LOG_ERROR(text);
    return common::RET_FAILED;
}

// Applies a policy other than the one in force; on any failure of the kernel switches the policy
// text is put back, also when Args::Init throws.
uint32_t SwitchSchedPolicy(const std::string& policy, std::string& reply) {
    // DeInit reads the policy still in force to know what to undo, so it has to run before the new
    // text is stored. Going from dynamicAffinity to affinity, it writes the switch to 0 and Init
    // then has nothing to do; the other way round, DeInit does nothing and Init writes the
    // threshold and the 1.
    if (Args::DeInit() != common::RET_SUCCESS) {
        ORV_LOG_ERROR("SetConfig failed, Failed to clear the existing configuration.");
    }
    const std::string previous = Args::GetSchedPolicy();
    Args::SetSchedPolicy(policy);
    uint32_t ret = common::RET_FAILED;
    try {
        ret = Args::Init();
    } catch (...) {
        // Init throws when the kernel command line cannot be opened. The old text is restored
        // first, then the exception goes on to the caller.
        Args::SetSchedPolicy(previous);
        throw;
    }
    // RET_TOLERATED counts as a failure here too. Init may already have replaced the policy with
    // affinity by itself, and this restore overrides that.
    if (ret != common::RET_SUCCESS) {
        Args::SetSchedPolicy(previous);
        return Fail(reply, "SetConfig failed, Failed to set the new configuration. Rollback to original configuration");
    }
    // Reached only once Init has succeeded, so the scheduler is not told of a policy that was
    // rolled back.
    ClusterSched::GetInstance().ReSetSchedPolicy();
    reply = SET_CONFIG_SUCCESS;
    ORV_LOG_INFO(reply);
    return common::RET_SUCCESS;
}

}  // namespace

const std::unordered_map<std::string, ApiHandler> Api::cmdMap = {
    {std::string("set") + "config", &Api::SetConfig},
    {std::string("query") + "affinity", &Api::QueryCpuAffinityInfo},
    {std::string("opt") + "reassign", &Api::ReAssign},
};

uint32_t Api::SocketMsgHandler(const std::string& msg, std::string& reply) {
    common::CmdOption opt;
    if (common::CmdSerialize::DeSerialize(msg, opt) != 0) {
        reply = "Failed to deserialize command.";
        return common::RET_FAILED;
    }
    const auto handler = cmdMap.find(opt.cmd);
    if (handler == cmdMap.end()) {
        reply = "Command option not found. cmd=" + opt.cmd;
        return common::RET_FAILED;
    }
    return handler->second(opt.params, reply);
}

uint32_t Api::SetConfig(Params& params, std::string& reply) {
    if (params.empty()) {
        return Fail(reply, "SetConfig failed, params is empty.");
    }
    const auto policy = params.find("sched-policy");
    if (policy == params.end()) {
        return Fail(reply, "SetConfig failed, Unknown params.");
    }
    // The comparison is exact and case-sensitive. Other parameters sent along with sched-policy
    // are ignored.
    if (policy->second != POLICY_DYNAMIC_AFFINITY && policy->second != POLICY_AFFINITY) {
        return Fail(reply, "Invalid params, please try with dynamicAffinity or affinity");
    }
    // Asking for the policy already in force succeeds without any kernel write or scheduler reset.
    if (policy->second == Args::GetSchedPolicy()) {
        reply = SET_CONFIG_SUCCESS;
        ORV_LOG_INFO(reply);
        return common::RET_SUCCESS;
    }
    return SwitchSchedPolicy(policy->second, reply);
}

uint32_t Api::QueryCpuAffinityInfo(Params& params, std::string& reply) {
    if (params.empty()) {
        return Fail(reply, "QueryCpuAffinityInfo failed, params is empty.");
    }
    const auto scope = params.find("scope");
    if (scope == params.end()) {
        return Fail(reply, "QueryCpuAffinityInfo failed, unknown params.");
    }
    common::VmAffinityMap vms;
    ClusterSched::GetInstance().GetAffinityInfo(scope->second, vms);
    // An empty result is reported as a failure, so a caller never gets a success with nothing in
    // it.
    if (vms.empty()) {
        return Fail(reply, "No affinity information available");
    }
    reply = common::AffinityMapToStr(vms);
    ORV_LOG_INFO("Query cpu affinity info success.");
    return common::RET_SUCCESS;
}

uint32_t Api::ReAssign(Params& params, std::string& reply) {
    if (params.empty()) {
        return Fail(reply, "ReAssign failed, params is empty.");
    }
    const auto scope = params.find("scope");
    if (scope == params.end()) {
        reply = "ReAssign failed, unknown params.";  // the one refusal that is not logged
        return common::RET_FAILED;
    }
    const uint32_t ret = ClusterSched::GetInstance().ReSchedVm(scope->second);
    // Tested before the general failure below, which would otherwise swallow it and hide that the
    // VM was not found.
    if (ret == common::RET_NOT_PERMITTED) {
        return Fail(reply, "Virtual machine needs to reassign cpu does not exist");
    }
    if (ret != common::RET_SUCCESS) {
        return Fail(reply, "ReAssign failed.");
    }
    reply = "ReAssign success.";
    ORV_LOG_INFO(reply);
    return common::RET_SUCCESS;
}

}  // namespace orv::sched
