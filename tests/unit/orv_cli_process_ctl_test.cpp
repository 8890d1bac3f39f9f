/*
 * Checks how the command-line driver runs a registered callback under a 30 s alarm and what its
 * SIGALRM handler does when called directly. Each driver or handler test runs in a child process,
 * because the driver changes signal and timer state and the handler ends the process. Callbacks
 * and the code after the driver's return write to a report channel kept apart from standard
 * output, so the parent can compare exit status, printed text and report separately. The driver
 * cases share one parameterized body, which registers a single command, builds an argv and calls
 * the driver.
 */
#include "cli/framework/orv_cli_process_ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/framework/orv_cli_cmd_builder.h"
#include "cli/framework/orv_cli_parse.h"
#include "cli_child_process.h"

using orv::cli::framework::OrvCliCmdBuilder;
using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdFun;
using orv::cli::framework::OrvCliSdkResult;
using orv::common::ArgsUtil;
using orv::common::OrvCliProcessCtl;
using orv::test::ReportToParent;
using orv::test::RunInChild;

namespace {

// What the timer looks like while the callback runs, reported by every callback.
void ReportTimerInsideCallback() {
    struct itimerval timer {};
    // Reading the timer from inside the callback proves the order: the alarm is armed before the
    // callback starts, not after it.
    getitimer(ITIMER_REAL, &timer);
    // Some time has passed since arming, so at most 30 s remain; a 31 s timer leaves more.
    const int64_t remainingUs = static_cast<int64_t>(timer.it_value.tv_sec) * 1000000 + timer.it_value.tv_usec;
    // With 29.8 s left, 29800000 lies above 29000000 and within 30000000, so the report is
    // "armed30;". A zero interval means the alarm fires once and does not repeat.
    bool armedFor30 = remainingUs > 29 * 1000000LL && remainingUs <= 30 * 1000000LL && timer.it_interval.tv_sec == 0 &&
                      timer.it_interval.tv_usec == 0;
    ReportToParent(armedFor30 ? "armed30;" : "not-armed;");
}

// The first member of the result chooses the display form: 0 prints the text as it is, so the run
// of blanks and the indented second line must survive.
OrvCliSdkResult Unchanged(const std::map<std::string, std::string>&) {
    ReportTimerInsideCallback();
    return {0, "line one   x\n  two"};
}

// Display form 1 lays the text out again for the terminal, so the repeated blanks and the blank
// after the line break must disappear.
OrvCliSdkResult Wrapped(const std::map<std::string, std::string>&) {
    ReportTimerInsideCallback();
    return {1, "alpha   beta\n gamma delta epsilon zeta eta theta"};
}

OrvCliSdkResult DisplayTwo(const std::map<std::string, std::string>&) {
    ReportTimerInsideCallback();
    return {2, "never shown"};
}

OrvCliSdkResult FailureText(const std::map<std::string, std::string>&) {
    ReportTimerInsideCallback();
    return {0, "Failed to execute command"};
}

// Map order makes the text predictable: entries come out sorted by long name, whatever order the
// words had on the command line.
OrvCliSdkResult EchoOptions(const std::map<std::string, std::string>& options) {
    ReportTimerInsideCallback();
    std::string text;
    for (const auto& entry : options) {
        text += entry.first + "=" + entry.second + ";";
    }
    return {0, text};
}

struct ExecuteCase {
    std::string name;
    // May be null, which stands for a command registered without a callback.
    OrvCliSdkCmdFun callback;
    std::vector<std::string> words;  // the whole command line
    // Travels back as the child's exit status, which keeps only the low 8 bits, so expected values
    // must stay below 256.
    uint32_t result;
    std::string out;
    std::string callbackReport;  // empty: the callback never ran
    bool timerArmed;             // the words parsed, so the driver armed the time-out
};

// GoogleTest finds this overload through the argument's type and prints the case name in failures
// in place of a dump of the struct's bytes.
void PrintTo(const ExecuteCase& c, std::ostream* os) {
    *os << c.name;
}

// After the driver returned: is the time-out handler installed, and is any alarm still pending?
std::string TimerStateAfterReturn() {
    struct sigaction current {};
    // A null new action makes this a pure query, so checking the handler does not change it.
    sigaction(SIGALRM, nullptr, &current);
    struct itimerval timer {};
    getitimer(ITIMER_REAL, &timer);
    // A disarmed timer reads as zero in both fields; testing the seconds alone would miss an alarm
    // with less than a second left.
    bool pending = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
    std::string handler = current.sa_handler == SIG_DFL ? "default" : "installed";
    return "handler=" + handler + (pending ? ",pending" : ",disarmed");
}

class CliExecuteTest : public testing::TestWithParam<ExecuteCase> {};

TEST_P(CliExecuteTest, RunsTheCallbackUnderTheTimeoutAndShowsItsMessage) {
    const ExecuteCase& c = GetParam();
    // The width of 40 columns decides where the expected texts in the table break, so changing it
    // means reworking them.
    auto child = RunInChild(40, [&c]() {
        // The command registry is one shared instance, so it is emptied first to leave this case's
        // command as the only match.
        OrvCliParse::GetInstance().Reset();
        OrvCliParse::OrvCliRegisterSdkCmdInfo({OrvCliCmdBuilder()
                                                   .SetCommand("run")
                                                   .SetType("it")
                                                   .AddParam("a", "alpha", "")
                                                   .AddParam("b", "beta", "")
                                                   .SetOrvCliSdkCmdFun(c.callback)
                                                   .Build()});
        std::vector<char*> argv;
        for (const auto& word : c.words) {
            // The pointers refer to the strings inside the test parameter, which outlives the
            // driver call, so no copies are needed.
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        // The closing null follows the argv convention and is not counted in argc.
        argv.push_back(nullptr);
        int argc = static_cast<int>(c.words.size());
        uint32_t result = OrvCliProcessCtl::MainExecuteProcess(argc, argv.data());
        // The bar separates what the callback reported from the state after the return. A normal
        // run gives "armed30;|handler=installed,disarmed"; a run that never reached the callback
        // starts with the bar.
        ReportToParent("|" + TimerStateAfterReturn());
        return static_cast<int>(result);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(static_cast<uint32_t>(child.exitStatus), c.result);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.report, c.callbackReport + "|handler=" + (c.timerArmed ? "installed" : "default") + ",disarmed");
}

// At 40 columns the first line takes 39 characters, and adding " '--help'" would make 48, so the
// break falls before that word.
const std::string UNRECOGNIZED = "ERROR: Unrecognized command. Please try\n'--help' for more info.\n";

// Two wrapping rules show in the expected texts. A line may fill the width exactly: "INFO: Double
// click TAB or query '--help'" has 40 characters. A line break in the message is kept: "alpha
// beta" stays alone although "gamma" would fit after it. The case without a callback still expects
// an installed handler, since its words parse and only the run fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExecuteTest,
    testing::Values(
        ExecuteCase{"DisplayZeroPrintsUnchangedWithOneNewline",
                    Unchanged,
                    {"p", "run", "it"},
                    0,
                    "line one   x\n  two\n",
                    "armed30;",
                    true},
        ExecuteCase{"DisplayOneCollapsesBlanksAndWrapsAtTheWidth",
                    Wrapped,
                    {"p", "run", "it"},
                    0,
                    "alpha beta\ngamma delta epsilon zeta eta theta\n",
                    "armed30;",
                    true},
        ExecuteCase{"OtherDisplayTypePrintsNothingAndFails", DisplayTwo, {"p", "run", "it"}, 1, "", "armed30;", true},
        ExecuteCase{"FailureInTheMessageStillSucceeds",
                    FailureText,
                    {"p", "run", "it"},
                    0,
                    "Failed to execute command\n",
                    "armed30;",
                    true},
        ExecuteCase{"CallbackGetsOnlyTheGivenOptionsByLongName",
                    EchoOptions,
                    {"p", "run", "it", "-b", "2"},
                    0,
                    "beta=2;\n",
                    "armed30;",
                    true},
        ExecuteCase{"NoCallbackPrintsNothingAndFails", nullptr, {"p", "run", "it"}, 1, "", "", true},
        ExecuteCase{"HelpReturnsTwoWithoutArmingTheTimer",
                    Unchanged,
                    {"p", "run", "-h"},
                    2,
                    "INFO: Double click TAB or query '--help'\nfor more info.\n",
                    "",
                    false},
        ExecuteCase{
            "ParseErrorReturnsOneWithoutArmingTheTimer", Unchanged, {"p", "run", "other"}, 1, UNRECOGNIZED, "", false},
        ExecuteCase{"OptionErrorReturnsOneWithoutRunning",
                    Unchanged,
                    {"p", "run", "it", "-a"},
                    1,
                    "ERROR: Option '-a' requires a value.\n",
                    "",
                    false}),
    [](const testing::TestParamInfo<ExecuteCase>& info) { return info.param.name; });

// The count alone sets the length: three keeps the empty middle word, one ignores the words after
// the program name, and zero gives an empty vector although argv has entries.
TEST(CliArgsUtilTest, CopiesTheCountOfWordsProgramNameFirst) {
    char program[] = "orvctl";
    char empty[] = "";
    char word[] = "query";
    char* argv[] = {program, empty, word, nullptr};
    int three = 3;
    int one = 1;
    int zero = 0;
    EXPECT_EQ(ArgsUtil::argsToVector(three, argv), (std::vector<std::string>{"orvctl", "", "query"}));
    EXPECT_EQ(ArgsUtil::argsToVector(one, argv), (std::vector<std::string>{"orvctl"}));
    EXPECT_TRUE(ArgsUtil::argsToVector(zero, argv).empty());
}

// Set by the holder thread once it owns the stream lock, so the callback can wait for that moment.
std::atomic<bool> stdoutLocked{false};

// Another thread holds the standard output stream's lock for good, and the
// callback itself never returns: a handler that printed through the stream
// library would wait forever; the time-out must still print and end the process.
OrvCliSdkResult BlockWhileStdoutIsLocked(const std::map<std::string, std::string>&) {
    // The flush gets this line out before the lock is taken; afterwards no other thread could
    // write it through the stream.
    std::cout << "callback started" << std::endl;
    std::thread holder([]() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // An alarm for the process goes to any thread that does not block it. The stream lock can
        // be taken again by its owner, so a handler running on the holder thread would not wait,
        // and the test would prove nothing.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        flockfile(stdout);
        stdoutLocked.store(true);
        for (;;) {
            pause();
        }
    });
    // The holder never ends, so joining it would hang, and destroying a joinable thread object
    // would terminate the process.
    holder.detach();
    while (!stdoutLocked.load()) {
        std::this_thread::yield();
    }
    // pause() returns after a handled signal, so the loop keeps the callback blocked even if the
    // handler were to return.
    for (;;) {
        pause();
    }
    return {0, "never"};
}

// The last argument, 50, must stay above the 30 s alarm, or the child would be given up before the
// handler runs. Exit status 14 is the number of SIGALRM.
TEST(CliTimeoutTest, CallbackBlockingPast30SecondsEndsTheProcessWith14) {
    auto child = RunInChild(
        80,
        []() {
            OrvCliParse::GetInstance().Reset();
            OrvCliParse::OrvCliRegisterSdkCmdInfo({OrvCliCmdBuilder()
                                                       .SetCommand("wait")
                                                       .SetType("long")
                                                       .SetOrvCliSdkCmdFun(BlockWhileStdoutIsLocked)
                                                       .Build()});
            char program[] = "p";
            char command[] = "wait";
            char type[] = "long";
            char* argv[] = {program, command, type, nullptr};
            int argc = 3;
            return static_cast<int>(OrvCliProcessCtl::MainExecuteProcess(argc, argv));
        },
        50);
    ASSERT_FALSE(child.timedOut) << "the time-out handler hung";
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.exitStatus, 14);
    EXPECT_EQ(child.out, "callback started\nERROR: Timeout 30s.\n");
    EXPECT_EQ(child.err, "");
}

// Fills a pipe until a write would block, and makes it the standard output;
// its read end stays open and nobody drains it.
void StdoutIsAFullPipe() {
    int fds[2];
    // Non-blocking mode lets the filling loops stop with an error once the pipe is full, where a
    // blocking write would hang.
    if (pipe2(fds, O_NONBLOCK) != 0) {
        // 98 differs from both 14 and 99, so a failed setup cannot pass for a result of the
        // handler.
        _exit(98);
    }
    const char chunk[4096] = {};
    while (write(fds[1], chunk, sizeof(chunk)) > 0) {
    }
    // A 4096-byte write can be refused while a little room is left; single bytes then use up the
    // rest.
    while (write(fds[1], chunk, 1) > 0) {
    }
    // Standard output must block again, or a write to the full pipe would fail at once and hide a
    // handler that waits.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
    dup2(fds[1], STDOUT_FILENO);
}

TEST(CliTimeoutTest, HandlerEndsAtOnceWhenStdoutIsAFullPipe) {
    auto child = RunInChild(
        orv::test::NO_TERMINAL,
        []() {
            StdoutIsAFullPipe();
            // The pipe is never read, so the test judges only that the process ends with 14 in
            // time, not any text.
            OrvCliProcessCtl::SignalHandler(SIGALRM);
            return 99;
        },
        20);
    ASSERT_FALSE(child.timedOut) << "the handler waited on the full pipe";
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.exitStatus, 14);
}

// The handler's own layout, called directly: the same word wrap as every other text,
// and the non-terminal case with its size error, without waiting 30 seconds.
struct HandlerCase {
    std::string name;
    int columns;
    // Also the expected exit status, since the handler ends the process with the number of the
    // signal it was given.
    int signal;
    std::string out;
    std::string err;
};

void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

class CliTimeoutHandlerTest : public testing::TestWithParam<HandlerCase> {};

TEST_P(CliTimeoutHandlerTest, PrintsTheTimeoutAndEndsWithTheSignalNumber) {
    const HandlerCase& c = GetParam();
    auto child = RunInChild(c.columns, [&c]() {
        OrvCliProcessCtl::SignalHandler(c.signal);
        // Reached only if the handler returns; 99 then fails the exit status check.
        return 99;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.exitStatus, c.signal);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, c.err);
}

// At 15 columns "ERROR: Timeout" takes 14 characters and " 30s." would make 19, so the last word
// moves down. With no terminal each word gets its own line, and the size error goes to standard
// error, apart from the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliTimeoutHandlerTest,
    testing::Values(HandlerCase{"WideTerminalOneLine", 80, SIGALRM, "ERROR: Timeout 30s.\n", ""},
                    HandlerCase{"WrapsAtTheTerminalWidth", 15, SIGALRM, "ERROR: Timeout\n30s.\n", ""},
                    HandlerCase{"NoTerminalWordPerLineAndTheSizeError", orv::test::NO_TERMINAL, SIGALRM,
                                "ERROR:\nTimeout\n30s.\n", "ERROR: Failed to get terminal size.\n"},
                    HandlerCase{"OtherSignalEndsWithoutMessage", 80, SIGUSR1, "", ""}),
    [](const testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

}  // namespace
