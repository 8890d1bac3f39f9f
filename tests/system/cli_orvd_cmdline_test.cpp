// orvd's command line, run as the real binary inside the simulated host (reference.host:
// no dynamic-affinity switch on the kernel command line, no tunables).
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "cli_orvd_support.h"

using namespace std::chrono_literals;
using orv::test::DaemonProcess;
using orv::test::INIT_LINE;
using orv::test::LogHas;
using orv::test::ORVD;
using orv::test::SplitLines;

namespace {

// Takes words by value, so the caller's list is untouched. The word-limit cases depend on the sum:
// 2 words plus 18 copies plus the program name make 21, which is refused, while 17 copies make 20,
// which still reaches the parser.
std::vector<std::string> Repeat(std::vector<std::string> words, size_t count, const std::string& word) {
    words.insert(words.end(), count, word);
    return words;
}

// Start-ups that end on their own: help, word limits, parse errors, an invalid policy.
struct EndingCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    std::vector<std::string> args;
    std::string out;  // exact standard output, or empty to check only outContains
    std::string outContains;
    std::vector<std::string> logged;     // messages the log must hold, in this order
    std::vector<std::string> notLogged;  // beginnings of messages it must not hold
    int columns;                         // or NO_TERMINAL: standard output is a pipe
    std::string err;                     // exact standard error
};

// GoogleTest finds this by argument type and uses it to show the parameter; without it a failure
// would print the struct's raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

// The cases expect code 2 after help output and code 1 after a parse error. Too many words log
// neither, which is why that case lists all three messages as unwanted.
const std::string RET_2 = "Failed to set config before start server, retCode=2";
const std::string RET_1 = "Failed to set config before start server, retCode=1";
const std::string SET_OK = "Success to set config before start server";

// The last case differs from the rest: the parser stores the policy foo and reports success, and
// only the later initialisation refuses it. It therefore expects SET_OK in the log, followed by
// the two messages of the refusal, and still exit status 1.
std::vector<EndingCase> EndingCases() {
    return {
        {"HelpOfStartServer",
         {"start", "server", "--help"},
         "",
         "OPTIONS:\n    -smt ,--smt                               CPU Allocation Granularity: A \n",
         {RET_2},
         {SET_OK},
         80,
         ""},
        {"NoWordsListsAllCommands",
         {},
         "",
         "Usage: start server[OPTIONS]\nOPTIONS:\n    -smt ,--smt ",
         {RET_2},
         {SET_OK},
         80,
         ""},
        {"HelpOnAPipePrintsOnlyTheSizeError",
         {"--help"},
         INIT_LINE,
         "",
         {RET_2},
         {SET_OK},
         orv::test::NO_TERMINAL,
         "ERROR: Failed to get terminal size., ErrorCode=25\n"},
        {"CommandWordThenHelpGivesTheHint",
         {"start", "-h"},
         INIT_LINE + "INFO: Double click TAB or query '--help' for more info.\n",
         "",
         {RET_2},
         {SET_OK},
         80,
         ""},
        {"TwentyOneWordsAreTooMany",
         Repeat({"start", "server"}, 18, "-x"),
         INIT_LINE + "INFO: Unsupported number of parameters\n",
         "",
         {},
         {RET_1, RET_2, SET_OK},
         80,
         ""},
        {"TwentyWordsPassTheCountAndReachTheParser",
         Repeat({"start", "server"}, 17, "x"),
         INIT_LINE + "ERROR: The format of 'x' is invalid.\n",
         "",
         {RET_1},
         {SET_OK},
         80,
         ""},
        {"OptionWithoutValue",
         {"start", "server", "-smt"},
         INIT_LINE + "ERROR: Option '-smt' requires a value.\n",
         "",
         {RET_1},
         {SET_OK},
         80,
         ""},
        {"UnknownCommand",
         {"stop", "server"},
         INIT_LINE + "ERROR: Unrecognized command. Please try '--help' for more info.\n",
         "",
         {RET_1},
         {SET_OK},
         80,
         ""},
        {"InvalidPolicyIsStoredThenRejected",
         {"start", "server", "-sp", "foo"},
         INIT_LINE +
             "SMT: true\nSchedule Policy: foo\nDynamic Affinity Util Threshold: 85\nRange Affinity: true\nSkipped "
             "CPU Set: \nSuccess to set config\n",
         "",
         {SET_OK, "Scheduler policy is invalid. current=foo", "Init failed, please check if param valid."},
         {"Get virConnectIsAlive ptr failed"},
         80,
         ""},
    };
}

class OrvdEndingTest : public testing::TestWithParam<EndingCase> {
protected:
    // A skip raised inside EnterFreshLog returns only from that helper, but GoogleTest then leaves
    // out the test body. Code added after this call would still run on a skip.
    void SetUp() override { orv::test::OrvdCase::EnterFreshLog(); }
};

TEST_P(OrvdEndingTest, ExitsOneWithItsMessage) {
    const EndingCase& c = GetParam();
    orv::test::ChildResult run = orv::test::RunOrvdOnTerminal(c.args, c.columns);
    // The exit status means something only for a child that ended by itself, so this check stops
    // the test first.
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 1);
    if (!c.out.empty()) {
        EXPECT_EQ(run.out, c.out);
    }
    // An empty outContains is found at position 0, so cases that give only the exact output pass
    // here.
    EXPECT_NE(run.out.find(c.outContains), std::string::npos) << run.out;
    // Holds for the pipe case too, although that one has no terminal width.
    for (const auto& line : SplitLines(run.out)) {
        EXPECT_LE(line.size(), 80U) << line;
    }
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> messages = orv::test::LogMessages();
    // Walks the log once for all expected messages, so other messages may lie between them but the
    // order must hold. With the log A, X, B, expecting A then B stops at 0 and 2; expecting B then
    // A stops at 2 and then runs to 3, the end, which fails. The position stays on a match, so two
    // equal neighbours in logged would be met by one message.
    size_t at = 0;
    for (const auto& expected : c.logged) {
        while (at < messages.size() && messages[at] != expected) {
            ++at;
        }
        EXPECT_LT(at, messages.size()) << "not logged in order: " << expected;
    }
    for (const auto& unexpected : c.notLogged) {
        for (const auto& message : messages) {
            // rfind with start 0 can match only at the beginning, so this is a prefix test,
            // whereas the wanted messages above are compared whole.
            EXPECT_NE(message.rfind(unexpected, 0), 0U) << message;
        }
    }
    // Logging and the capability reduction come before the command line.
    struct stat st {};
    ASSERT_EQ(stat("/var/log/orv", &st), 0);
    // The mask drops the file type and keeps the set-id and sticky bits, so an extra special bit
    // would fail the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0750U);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvdEndingTest, testing::ValuesIn(EndingCases()),
                         [](const testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// Start-ups whose command line is accepted: the daemon goes on and is stopped by the test.
struct RunningCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // after the log module's line
    std::string err;
    // Compared as a whole message by WaitForLog, not as a fragment.
    std::string logged;  // a message that shows start-up got past the kernel switches
};

void PrintTo(const RunningCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds the settings text that follows a stored configuration. All values are strings because
// they are the printed form: an empty skipped set leaves "Skipped CPU Set: " with its trailing
// space before the line break.
std::string Config(const std::string& smt, const std::string& policy, const std::string& thresh,
                   const std::string& range, const std::string& skipped) {
    return "SMT: " + smt + "\nSchedule Policy: " + policy + "\nDynamic Affinity Util Threshold: " + thresh +
           "\nRange Affinity: " + range + "\nSkipped CPU Set: " + skipped + "\nSuccess to set config\n";
}

// These cases record how lenient the parser is: TRUE in capitals counts as false, and 42abc is
// stored as 42. A threshold of 101 puts an error on standard error and prints no settings, yet
// SET_OK is still logged and the daemon keeps running, unlike the parse errors in EndingCases,
// which log RET_1 and end it.
std::vector<RunningCase> RunningCases() {
    return {
        {"StartServerAlonePrintsTheDefaults",
         {"start", "server"},
         Config("true", "affinity", "85", "true", ""),
         "",
         SET_OK},
        {"SmtUpperCaseTrueIsFalse",
         {"start", "server", "-smt", "TRUE"},
         Config("false", "affinity", "85", "true", ""),
         "",
         SET_OK},
        {"ThresholdDigitsThenLettersStoreTheDigits",
         {"start", "server", "-daut", "42abc"},
         Config("true", "affinity", "42", "true", ""),
         "",
         SET_OK},
        {"EveryOptionInBothForms",
         {"start", "server", "--smt", "0", "-ra", "false", "--skip-cpuset", "0-1,6-8", "--dynamic-util-thresh", "7"},
         Config("false", "affinity", "7", "false", "0-1,6-8"),
         "",
         SET_OK},
        {"ThresholdAboveRangeStopsStoringButTheDaemonGoesOn",
         {"start", "server", "-smt", "false", "-daut", "101", "-ra", "false"},
         "Failed to execute command\n",
         "Invalid value for dynamicAffinityUtilThresh: 101. Expected range: 0-100.\n",
         SET_OK},
        {"DynamicAffinityWithoutTheKernelSwitchFallsBack",
         {"start", "server", "-sp", "dynamicAffinity"},
         Config("true", "dynamicAffinity", "85", "true", ""),
         "",
         "Dynamic affinity is not available. Please add 'dynamic_affinity=enable' to the cmdline."},
    };
}

class OrvdRunningTest : public testing::TestWithParam<RunningCase> {
protected:
    void SetUp() override { orv::test::OrvdCase::EnterFreshLog(); }
};

TEST_P(OrvdRunningTest, StoresTheOptionsAndGoesOn) {
    const RunningCase& c = GetParam();
    DaemonProcess daemon(ORVD, c.args);
    ASSERT_TRUE(daemon.WaitForOutput(INIT_LINE + c.out, 60s)) << daemon.Stdout();
    // Waiting for this message first gives the scan below a log that already covers the start-up
    // steps up to it; a scan made too early could pass with nothing in it.
    EXPECT_TRUE(orv::test::WaitForLog(c.logged)) << c.logged;
    for (const auto& message : orv::test::LogMessages()) {
        // Leaves out the return code, so it catches both RET_1 and RET_2.
        EXPECT_EQ(message.find("Failed to set config before start server"), std::string::npos) << message;
        EXPECT_EQ(message.find("Scheduler policy is invalid."), std::string::npos) << message;
    }
    daemon.Signal(SIGTERM);
    // Status 0 means the daemon handled SIGTERM and left in order.
    EXPECT_EQ(daemon.Wait(60s), 0);
    // Compares only the beginning, so the daemon may print more while it runs or stops, but
    // nothing may come before or between the expected lines. Standard error has no such allowance
    // and must match in full.
    EXPECT_EQ(daemon.Stdout().substr(0, INIT_LINE.size() + c.out.size()), INIT_LINE + c.out);
    EXPECT_EQ(daemon.Stderr(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvdRunningTest, testing::ValuesIn(RunningCases()),
                         [](const testing::TestParamInfo<RunningCase>& info) { return info.param.name; });

}  // namespace
