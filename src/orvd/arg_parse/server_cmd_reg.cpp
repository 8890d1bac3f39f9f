/*
 * Declares the daemon's start command and stores its options in Args. The builder ties the option
 * names to the function that handles them, and registration hands the finished command to the
 * command-line parser. When the command runs, each option that was given overwrites its Args value
 * and each one left out keeps the value it had. The threshold is the only option checked here, and
 * a bad one ends the command before the configuration is printed.
 */
#include "orvd/arg_parse/server_cmd_reg.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "cli/framework/orv_cli_cmd_builder.h"
#include "cli/framework/orv_cli_parse.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "util/string_util.h"

namespace orv::cli::reg {
namespace {

using orv::cli::framework::OrvCliCmdBuilder;
using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkResult;
using orv::common::StringUtil;
using orv::sched::Args;

// Both outcomes of the command carry this same value, so the result text is what tells them apart.
constexpr int32_t DISPLAY_UNCHANGED = 0;
constexpr int MIN_UTIL_THRESH = 0;
constexpr int MAX_UTIL_THRESH = 100;

// These long names are used twice, when the command is declared and when its options are looked
// up. Sharing the constants keeps the two in step; a name changed on one side only would leave its
// option silently unread.
const char* const SMT = "smt";
const char* const SCHED_POLICY = "sched-policy";
const char* const DYNAMIC_UTIL_THRESH = "dynamic-util-thresh";
const char* const SKIP_CPUSET = "skip-cpuset";
const char* const RANGE_AFFINITY = "range-affinity";

const char* const SMT_DESC =
    "CPU Allocation Granularity: A boolean parameter that determines core allocation strategy, defaulting to "
    "hyperthread-level allocation when set to true, and physical core-level allocation when set to false.";
const char* const SCHED_POLICY_DESC =
    "Scheduling Policy Configuration: A parameter specifying VCPU thread affinity mode, where dynamicAffinity enables "
    "dynamic CPU affinity and affinity enables static CPU core binding, with dynamicAffinity set as the default mode.";
const char* const DYNAMIC_UTIL_THRESH_DESC =
    "Dynamic Affinity CPU Utilization Threshold: An integer parameter ranging from 0 to 100, defining the CPU usage "
    "threshold for dynamic affinity mode, with a default value of 85.";
const char* const SKIP_CPUSET_DESC =
    "Management Core Skipping Configuration: A string-type parameter that defines the CpuSet to be bypassed when "
    "allocating CPUs for VCPU, ignoring the CPUs specified in skippedCpuSet, with a default value of \"\" (no skipped "
    "CpuSet), \"-\" and \",\" can be used for express the CpuSet range, for example: \"0-1,6-8\".";
const char* const RANGE_AFFINITY_DESC =
    "CPU Reallocation Scope: A boolean parameter determining the CPU reallocation strategy, where true enables CPU "
    "reallocation for all VMs with core binding, and false limits reallocation to VMs bound by NUMA range, with true "
    "set as the default value.";

// Everything other than these two exact spellings is false, so "True", "yes" and an empty text all
// switch the option off.
bool IsTrueText(const std::string& text) {
    return text == "true" || text == "1";
}

// A null result means the option was not given, which differs from one given with an empty value:
// an empty skip-cpuset replaces the stored set, a missing one leaves it alone. The pointer refers
// into the map and is valid only as long as the map keeps that entry.
const std::string* FindOption(const std::map<std::string, std::string>& options, const char* longName) {
    auto found = options.find(longName);
    return found == options.end() ? nullptr : &found->second;
}

// Reads the threshold the way std::stoi does (so "42abc" is 42); false after its message on standard error.
bool StoreUtilThresh(const std::string& text) {
    int value = 0;
    try {
        // An empty text or "abc" has no leading number and raises invalid_argument, while
        // 99999999999 does not fit an int and raises out_of_range. "-5" parses well and is refused
        // by the range test below.
        value = std::stoi(text);
    } catch (const std::invalid_argument&) {
        std::cerr << "Invalid argument for dynamicAffinityUtilThresh: " << StringUtil::EscapeControlChars(text)
                  << std::endl;
        return false;
    } catch (const std::out_of_range&) {
        std::cerr << "Value out of range for dynamicAffinityUtilThresh: " << StringUtil::EscapeControlChars(text)
                  << std::endl;
        return false;
    }
    // The test has to come before the narrowing to 16 bits: 65621 would turn into 85 there and
    // pass for a valid threshold. Both ends, 0 and 100, are accepted.
    if (value < MIN_UTIL_THRESH || value > MAX_UTIL_THRESH) {
        std::cerr << "Invalid value for dynamicAffinityUtilThresh: " << value << ". Expected range: 0-100."
                  << std::endl;
        return false;
    }
    Args::dynamicAffinityUtilThresh = static_cast<uint16_t>(value);
    return true;
}

void PrintConfigInForce() {
    std::cout << std::boolalpha;
    std::cout << "SMT: " << Args::smt << std::endl;
    // The policy and the CPU set are free text from the command line, so they are escaped before
    // they reach the terminal.
    std::cout << "Schedule Policy: " << StringUtil::EscapeControlChars(Args::GetSchedPolicy()) << std::endl;
    std::cout << "Dynamic Affinity Util Threshold: " << Args::dynamicAffinityUtilThresh << std::endl;
    std::cout << "Range Affinity: " << Args::rangeAffinity << std::endl;
    std::cout << "Skipped CPU Set: " << StringUtil::EscapeControlChars(Args::skippedCPUSet) << std::endl;
    // boolalpha stays set on the stream, so it is undone for whatever prints to std::cout next.
    std::cout << std::noboolalpha;
}

}  // namespace

OrvCliSdkCmdInfo SetServerConfig() {
    return OrvCliCmdBuilder()
        .SetCommand("start")
        .SetType("server")
        .SetDesc("start server port with config.")
        .SetOrvCliSdkCmdFun(CliSetServerConfFunc)
        .AddParam("smt", SMT, SMT_DESC)
        .AddParam("sp", SCHED_POLICY, SCHED_POLICY_DESC)
        .AddParam("daut", DYNAMIC_UTIL_THRESH, DYNAMIC_UTIL_THRESH_DESC)
        .AddParam("scs", SKIP_CPUSET, SKIP_CPUSET_DESC)
        .AddParam("ra", RANGE_AFFINITY, RANGE_AFFINITY_DESC)
        .Build();
}

void RegisterServerModuleSDK() {
    std::vector<OrvCliSdkCmdInfo> cmdInfos{SetServerConfig()};
    OrvCliParse::OrvCliRegisterSdkCmdInfo(cmdInfos);
}

OrvCliSdkResult CliSetServerConfFunc(const std::map<std::string, std::string>& options) {
    if (const std::string* smt = FindOption(options, SMT)) {
        Args::smt = IsTrueText(*smt);
    }
    if (const std::string* policy = FindOption(options, SCHED_POLICY)) {
        // The text is stored as given. Args::Init is where an unknown policy is refused.
        Args::SetSchedPolicy(*policy);
    }
    if (const std::string* thresh = FindOption(options, DYNAMIC_UTIL_THRESH)) {
        // Returns at the first bad value: the SMT and policy options above are already stored by
        // then, the two below are not looked at.
        if (!StoreUtilThresh(*thresh)) {
            return OrvCliSdkResult{DISPLAY_UNCHANGED, "Failed to execute command"};
        }
    }
    if (const std::string* skipped = FindOption(options, SKIP_CPUSET)) {
        Args::skippedCPUSet = *skipped;
    }
    if (const std::string* range = FindOption(options, RANGE_AFFINITY)) {
        Args::rangeAffinity = IsTrueText(*range);
    }
    PrintConfigInForce();
    return OrvCliSdkResult{DISPLAY_UNCHANGED, "Success to set config"};
}

}  // namespace orv::cli::reg
