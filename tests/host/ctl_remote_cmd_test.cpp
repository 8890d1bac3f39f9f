// The control tool's three remote commands against a scripted daemon end: the request each
// one sends, and its message whatever the daemon answers.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "cli/framework/orv_cli_sdk_cmd_info.h"
#include "ctl_scripted_server.h"
#include "orvctl/orvctl_cmd_reg.h"

namespace orv::cli::reg {
namespace {

using orv::cli::framework::OrvCliSdkCmdFun;
using orv::cli::framework::OrvCliSdkResult;
using orv::test::AnswerThenWait;
using orv::test::ChildResult;
using orv::test::NO_TERMINAL;
using orv::test::ReportToParent;
using orv::test::RunInChild;
using orv::test::ScriptedServer;

const std::string REFUSED = "\"retCode\":1,\"retMsg\":\"Invalid params, please try with dynamicAffinity or affinity\"";
const std::string MISSING = "ERROR: Missing the specific param. Please try 'orvctl --help' for more info.";

struct RemoteCase {
    std::string name;
    OrvCliSdkCmdFun callback;
    std::map<std::string, std::string> options;
    std::string request;  // what reaches the daemon; empty when nothing may be sent
    std::string message;
};

void PrintTo(const RemoteCase& c, std::ostream* os) {
    *os << c.name;
}

// The callback's message as "<display type>:<text>".
ChildResult RunCallback(const RemoteCase& c) {
    return RunInChild(NO_TERMINAL, [&c]() {
        OrvCliSdkResult result = c.callback(c.options);
        ReportToParent(std::to_string(result.displayType) + ":" + result.message);
        return 0;
    });
}

class RemoteCommandTest : public testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteCommandTest, SendsItsRequestAndPrintsTheReplyAsItCame) {
    const RemoteCase& c = GetParam();
    ScriptedServer server(AnswerThenWait(REFUSED));
    ChildResult run = RunCallback(c);
    EXPECT_EQ(run.report, "1:" + c.message);
    EXPECT_EQ(run.err, "");
    if (c.request.empty()) {
        EXPECT_EQ(run.out, "");
        return;  // the server is still waiting for a connection; its destructor ends it
    }
    EXPECT_EQ(run.out, REFUSED + "\n");
    EXPECT_EQ(server.Report(), c.request + "\nclient closed first");
}

const std::string SUCCESS = "Success to execute command";

INSTANTIATE_TEST_SUITE_P(
    Commands, RemoteCommandTest,
    testing::Values(
        RemoteCase{"SetConfig", CliSetConfFunc, {{"sched-policy", "foo"}}, "setconfig;sched-policy:foo", SUCCESS},
        RemoteCase{"QueryAffinity", CliQueryAffinityFunc, {{"scope", "all"}}, "queryaffinity;scope:all", SUCCESS},
        RemoteCase{"Reassign", CliOptReassignFunc, {{"scope", "vm-1"}}, "optreassign;scope:vm-1", SUCCESS},
        RemoteCase{"SetConfigWithoutSchedPolicy", CliSetConfFunc, {{"scope", "all"}}, "", MISSING},
        RemoteCase{"QueryAffinityWithoutScope", CliQueryAffinityFunc, {{"sched-policy", "affinity"}}, "", MISSING},
        RemoteCase{"ReassignWithoutScope", CliOptReassignFunc, {}, "", MISSING}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return info.param.name; });

// Every option given travels with the request, in name order.
TEST(RemoteCommandRequestTest, CarriesTheWholeOptionMap) {
    ScriptedServer server(AnswerThenWait(REFUSED));
    RemoteCase c{"", CliQueryAffinityFunc, {{"scope", "all"}, {"sched-policy", "affinity"}}, "", SUCCESS};
    ChildResult run = RunCallback(c);
    EXPECT_EQ(run.report, "1:" + SUCCESS);
    EXPECT_EQ(server.Report(), "queryaffinity;sched-policy:affinity;scope:all\nclient closed first");
}

}  // namespace
}  // namespace orv::cli::reg
