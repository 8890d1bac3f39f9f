// The request table of the running daemon, sent as raw bytes over its real socket: the exact
// reply bytes and the log line each row gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "running_support.h"

namespace {

using namespace orv::test;
using ::testing::StartsWith;

// Marks a row that expects no log line. The test recognises it by its being empty, so no row can
// expect a genuinely blank log line.
const char* const NO_LOG = "";

// The table fills these fields by position, so a reordering here must be matched in every row.
struct RequestCase {
    const char* name;
    std::string request;  // "{uuid}" stands for the UUID of the VM "web"
    int code;
    std::string text;  // the reply text; "{uuid}" as above
    std::string log;   // the one line this request adds ("LEVEL text"), or NO_LOG
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// message. It has to stay in the same namespace as RequestCase for that.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// Replaces each marker, starting the search from the front after each replacement. The loop ends
// because a UUID never contains the marker itself, and text without a marker comes back unchanged.
std::string WithUuid(std::string text, const std::string& uuid) {
    for (size_t at = text.find("{uuid}"); at != std::string::npos; at = text.find("{uuid}")) {
        // 6 is the length of "{uuid}".
        text.replace(at, 6, uuid);
    }
    return text;
}

// One daemon serves every row, with the VM "web" placed before it started.
class RequestTableTest : public ::testing::TestWithParam<RequestCase> {
protected:
    // The VM has to exist before the daemon starts, and its UUID before the first row expands its
    // markers.
    static void SetUpTestSuite() {
        simhost::VmSpec spec;
        spec.name = "web";
        spec.vcpus = 2;
        web = simhost::StartVm(spec);
        orvd = std::make_unique<RunningOrvd>();
        ASSERT_TRUE(orvd->WaitServing()) << DaemonLogText();
    }
    // Stop needs the live process object, so the exit status is checked before the pointer is
    // reset.
    static void TearDownTestSuite() {
        EXPECT_EQ(orvd->Stop(), 0);
        orvd.reset();
    }
    // Static because GoogleTest builds a new fixture object for each test, while the VM and the
    // daemon have to outlive them all.
    static simhost::Vm web;
    static std::unique_ptr<RunningOrvd> orvd;
};

simhost::Vm RequestTableTest::web;
std::unique_ptr<RunningOrvd> RequestTableTest::orvd;

// Sends one row and compares the whole reply, then checks the log by what changed across the
// request, since earlier rows leave their lines in the same log.
TEST_P(RequestTableTest, RepliesWithTheExactBytesAndLogsItsLine) {
    const RequestCase& c = GetParam();
    // The markers are expanded here and not in the table, because the table's values are built
    // before the VM has been started.
    const std::string logLine = WithUuid(c.log, web.uuid);
    const std::string text = WithUuid(c.text, web.uuid);
    // Several rows log the same text, such as "INFO ReAssign success.", so a row is proved by the
    // count rising by exactly one, not by the line being present.
    const size_t before = logLine.empty() ? 0 : CountLogLines(logLine);
    const size_t linesBefore = DaemonLogLines().size();

    // Request returns once the daemon has ended the connection, and the log is then read once,
    // without polling.
    EXPECT_EQ(Request(WithUuid(c.request, web.uuid)), Reply(c.code, text));
    if (!logLine.empty()) {
        EXPECT_EQ(CountLogLines(logLine), before + 1) << DaemonLogText();
        return;
    }
    // For a row without a log line, only lines added since the request are searched, and for the
    // reply text alone. Unrelated lines the daemon writes meanwhile are allowed.
    for (size_t i = linesBefore; i < DaemonLogLines().size(); ++i) {
        EXPECT_EQ(DaemonLogLines()[i].find(text), std::string::npos) << "logged: " << DaemonLogLines()[i];
    }
}

// The rows also pin down the parsing. In "scope:a:b;x:1" the scope is dropped while x keeps the
// parameters from being empty, so the reply is "unknown params" and not "params is empty". In
// "scope:web;1" the scope is web and the stray 1 is ignored. Rows that set a policy successfully
// all ask for affinity, so no row changes the state another one depends on.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTableTest,
    ::testing::Values(
        RequestCase{"EmptyRequest", "", 1, "Failed to deserialize command.",
                    "ERROR No message received or connection closed"},
        RequestCase{"KeyAlone", "queryaffinity", 1, "QueryCpuAffinityInfo failed, params is empty.",
                    "ERROR QueryCpuAffinityInfo failed, params is empty."},
        RequestCase{"UnknownKeyCaseMatters", "setConfig;sched-policy:affinity", 1,
                    "Command option not found. cmd=setConfig", NO_LOG},
        RequestCase{"LeadingSemicolonGivesEmptyKey", ";scope:all", 1, "Command option not found. cmd=", NO_LOG},
        RequestCase{"ValueWithColonIsSkipped", "queryaffinity;scope:a:b;x:1", 1,
                    "QueryCpuAffinityInfo failed, unknown params.",
                    "ERROR QueryCpuAffinityInfo failed, unknown params."},
        RequestCase{"ValueCutAtSemicolon", "optreassign;scope:web;1", 0, "ReAssign success.", "INFO ReAssign success."},
        RequestCase{"RepeatedNameKeepsTheLast", "optreassign;scope:nosuch;scope:web", 0, "ReAssign success.",
                    "INFO ReAssign success."},
        RequestCase{"ExtraParametersIgnored", "setconfig;help:x;sched-policy:affinity;zz:1", 0, "SetConfig success.",
                    "INFO SetConfig success."},
        RequestCase{"SetConfigWithoutParameters", "setconfig", 1, "SetConfig failed, params is empty.",
                    "ERROR SetConfig failed, params is empty."},
        RequestCase{"SetConfigWithoutPolicy", "setconfig;scope:all", 1, "SetConfig failed, Unknown params.",
                    "ERROR SetConfig failed, Unknown params."},
        RequestCase{"SetConfigUnknownPolicy", "setconfig;sched-policy:Affinity", 1,
                    "Invalid params, please try with dynamicAffinity or affinity",
                    "ERROR Invalid params, please try with dynamicAffinity or affinity"},
        RequestCase{"SetConfigPolicyInForce", "setconfig;sched-policy:affinity", 0, "SetConfig success.",
                    "INFO SetConfig success."},
        RequestCase{"QueryWithoutScope", "queryaffinity;sched-policy:affinity", 1,
                    "QueryCpuAffinityInfo failed, unknown params.",
                    "ERROR QueryCpuAffinityInfo failed, unknown params."},
        RequestCase{"QueryMatchingNothing", "queryaffinity;scope:nosuch", 1, "No affinity information available",
                    "ERROR No affinity information available"},
        RequestCase{"ReAssignWithoutParameters", "optreassign", 1, "ReAssign failed, params is empty.",
                    "ERROR ReAssign failed, params is empty."},
        RequestCase{"ReAssignWithoutScopeIsNotLogged", "optreassign;sched-policy:affinity", 1,
                    "ReAssign failed, unknown params.", NO_LOG},
        RequestCase{"ReAssignMatchingNothing", "optreassign;scope:nosuch", 1,
                    "Virtual machine needs to reassign cpu does not exist",
                    "ERROR Virtual machine needs to reassign cpu does not exist"},
        RequestCase{"ReAssignByName", "optreassign;scope:web", 0, "ReAssign success.", "INFO ReAssign success."},
        RequestCase{"ReAssignByUuid", "optreassign;scope:{uuid}", 0, "ReAssign success.", "INFO ReAssign success."},
        RequestCase{"ReAssignAll", "optreassign;scope:all", 0, "ReAssign success.", "INFO ReAssign success."}),
    [](const auto& info) { return std::string(info.param.name); });

// The affinity body of a query: one entry per matching VM, keyed by its UUID, embedded unescaped.
TEST_F(RequestTableTest, QueryByAllNameOrUuidAnswersTheBodyOfTheVm) {
    // The quotes inside retMsg are not escaped and the uuid and name values are unquoted, so the
    // reply is compared as text and not parsed as JSON. The head stops before the tgid value,
    // which differs from run to run.
    const std::string head =
        "\"retCode\":0,\"retMsg\":\"{\"" + web.uuid + "\":{\"uuid\":" + web.uuid + ",\"name\":web,\"tgid\":";
    // Starts at zero because the queries in the table all fail and never log this success line. A
    // successful query row writing to the same log would upset the count.
    size_t logged = 0;
    for (const std::string& scope : {std::string("all"), std::string("web"), web.uuid}) {
        SCOPED_TRACE(scope);
        const std::string reply = Request("queryaffinity;scope:" + scope);
        EXPECT_THAT(reply, StartsWith(head));
        // Without this stop, a shorter reply would make size() - 3 wrap around and substr throw.
        ASSERT_GE(reply.size(), 3U);
        // The two braces close the VM's entry and the outer map, and the quote closes retMsg.
        EXPECT_EQ(reply.substr(reply.size() - 3), "}}\"");
        // Each of the three scopes must add exactly one line, giving 1, 2 and 3.
        EXPECT_EQ(CountLogLines("INFO Query cpu affinity info success."), ++logged);
    }
}

}  // namespace
