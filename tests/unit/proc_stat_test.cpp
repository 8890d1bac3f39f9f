#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "orvd/acquire/libvirt_helper/proc_helper.h"

namespace {

using orv::sched::acquire::JudgeStatRead;
using orv::sched::acquire::ProcessStart;
using State = ProcessStart::State;

// A stat line as the kernel writes it: fields 4 to 21 between the state and the start time,
// and three more after it.
std::string StatLine(const std::string& name, char state, const std::string& startTime) {
    return "4242 (" + name + ") " + state + " 1 4242 4242 0 -1 4194560 1227 0 0 0 3 1 0 0 20 0 5 0 " + startTime +
           " 1011712 412 18446744073709551615\n";
}

struct StatCase {
    const char* name;
    int error;
    std::string text;
    State state;
    uint64_t startTime;
    int reportedError;
};

void PrintTo(const StatCase& c, std::ostream* os) {
    *os << c.name;
}

class StatReadTest : public testing::TestWithParam<StatCase> {};

TEST_P(StatReadTest, OnlyAProcessThatIsReallyGoneIsEnded) {
    const StatCase& c = GetParam();
    const ProcessStart start = JudgeStatRead(c.error, c.text);
    EXPECT_EQ(start.state, c.state);
    EXPECT_EQ(start.startTime, c.startTime);
    EXPECT_EQ(start.error, c.reportedError);
}

const std::string QEMU_LINE = StatLine("qemu-system-x86", 'S', "98765");

INSTANTIATE_TEST_SUITE_P(
    Cases, StatReadTest,
    testing::Values(StatCase{"Running", 0, QEMU_LINE, State::Running, 98765, 0},
                    StatCase{"NameWithBlanksAndParentheses", 0, StatLine("a) (b c) d", 'R', "4321"), State::Running,
                             4321, 0},
                    StatCase{"StartTimeAtTheEndOfTheLine", 0, "7 (x) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 555\n",
                             State::Running, 555, 0},
                    // Gone: no such process, or it ended between the open and the read.
                    StatCase{"NoSuchFile", ENOENT, "", State::Ended, 0, 0},
                    StatCase{"ProcessEndedAfterTheOpen", ESRCH, "", State::Ended, 0, 0},
                    StatCase{"Zombie", 0, StatLine("qemu", 'Z', "98765"), State::Ended, 0, 0},
                    StatCase{"Dead", 0, StatLine("qemu", 'X', "98765"), State::Ended, 0, 0},
                    StatCase{"DeadAsOlderKernelsWriteIt", 0, StatLine("qemu", 'x', "98765"), State::Ended, 0, 0},
                    // Failures that say nothing of the process.
                    StatCase{"NoDescriptorLeftInTheProcess", EMFILE, "", State::Unknown, 0, EMFILE},
                    StatCase{"NoDescriptorLeftInTheSystem", ENFILE, "", State::Unknown, 0, ENFILE},
                    StatCase{"NoMemory", ENOMEM, "", State::Unknown, 0, ENOMEM},
                    StatCase{"Interrupted", EINTR, "", State::Unknown, 0, EINTR},
                    StatCase{"TryAgain", EAGAIN, "", State::Unknown, 0, EAGAIN},
                    StatCase{"PermissionDenied", EACCES, "", State::Unknown, 0, EACCES},
                    StatCase{"InputOutputError", EIO, "", State::Unknown, 0, EIO},
                    StatCase{"EmptyRead", 0, "", State::Unknown, 0, 0},
                    StatCase{"LineCutInsideTheStartTime", 0, QEMU_LINE.substr(0, QEMU_LINE.find("98765") + 3),
                             State::Unknown, 0, 0},
                    StatCase{"LineCutBeforeTheStartTime", 0, "4242 (qemu) S 1 4242 4242 0 -1\n", State::Unknown, 0, 0},
                    StatCase{"NoNameInParentheses", 0,
                             "4242 qemu S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 5 0 98765 1\n", State::Unknown, 0, 0},
                    StatCase{"NoBlankAfterTheName", 0,
                             "4242 (qemu)S 1 4242 4242 0 -1 4194560 1227 0 0 0 3 1 0 0 20 0 5 0 98765 1011712 412\n",
                             State::Unknown, 0, 0},
                    StatCase{"NothingAfterTheName", 0, "4242 (qemu)\n", State::Unknown, 0, 0},
                    StatCase{"StartTimeNotANumber", 0, StatLine("qemu", 'S', "9a765"), State::Unknown, 0, 0},
                    StatCase{"StartTimeBeyondSixtyFourBits", 0, StatLine("qemu", 'S', "18446744073709551616"),
                             State::Unknown, 0, 0},
                    StatCase{"NotAStatLine", 0, std::string(1024, '\0'), State::Unknown, 0, 0}),
    [](const testing::TestParamInfo<StatCase>& info) { return info.param.name; });

}  // namespace
