// orvctl run as the real binary inside the simulated host (reference.host), with no daemon:
// its word limit, its help on a real pseudo-terminal, its remote commands when nothing
// listens, and "opt recover", which needs no daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli_child_process.h"
#include "testkit/simhost.h"

using orv::test::ChildResult;
using orv::test::RunInChild;

namespace {

// The path comes from a macro that the build has to define, so the cases run that very binary and
// not whatever orvctl the PATH would find.
const std::string ORVCTL = ORV_ORVCTL_PATH;
// Closing line on standard output. A remote or recover command that fails still exits with status
// 0 in the cases below, so this line and FAILED tell the outcomes apart, not the status.
const std::string SUCCESS = "Success to execute command\n";
const std::string FAILED = "Failed to execute command\n";

// Runs orvctl to its end with standard output on a pseudo-terminal of the given width.
ChildResult RunOrvctl(const std::vector<std::string>& args, int columns = 80) {
    return RunInChild(columns, [&args]() {
        // The program name takes the first slot and counts as a word: ten arguments make the
        // eleven words that the limit turns away.
        std::vector<char*> argv{const_cast<char*>(ORVCTL.c_str())};
        for (const auto& a : args) {
            // execv takes pointers to non-const char but does not change the strings, so casting
            // const away is enough and no copy is needed.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the list by this null pointer; without it, it would read past the
        // vector.
        argv.push_back(nullptr);
        execv(ORVCTL.c_str(), argv.data());
        // Reached only when execv fails, since a successful one never returns. No case expects
        // 127, so a wrong binary path cannot pass for a result of orvctl.
        return 127;
    });
}

// One command line and everything it must produce. The name becomes part of the test's name, so it
// has to be unique in the suite and made of letters and digits. Columns is the terminal width, or
// NO_TERMINAL to run with a pipe; out and err are compared whole, down to blanks and newlines.
struct RunCase {
    std::string name;
    std::vector<std::string> args;
    int columns;
    std::string out;
    std::string err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class OrvctlRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(OrvctlRunTest, PrintsAndEndsWithItsStatus) {
    const RunCase& c = GetParam();
    ChildResult run = RunOrvctl(c.args, c.columns);
    // Stops here when the child did not end by itself, as its output and status would then say
    // nothing about the command.
    ASSERT_TRUE(run.exited) << "timed out: " << run.timedOut;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.status);
}

// Two-column layout. Descriptions start after 46 columns, which leaves 34 of the 80: "Set
// scheduling policy, with valid " is 34 characters with its trailing blank and fills its line
// exactly. The blanks at the line ends are part of the expected output, so an editor that strips
// them breaks the comparison.
const std::string HELP_AT_80 =
    "Usage: set config[OPTIONS]\n"
    "OPTIONS:\n"
    "    -sp  ,--sched-policy                      Set scheduling policy, with valid \n"
    "                                              values including dynamicAffinity \n"
    "                                              and affinity.\n"
    "\n"
    "Usage: query affinity[OPTIONS]\n"
    "OPTIONS:\n"
    "    -s   ,--scope                             Query virtual machine vCPU \n"
    "                                              affinity: 'all' to retrieve \n"
    "                                              affinity information for all \n"
    "                                              virtual machines, 'uuid' to fetch \n"
    "                                              affinity details for a specific \n"
    "                                              virtual machine.\n"
    "\n"
    "Usage: opt reassign[OPTIONS]\n"
    "OPTIONS:\n"
    "    -s   ,--scope                             Realign virtual machine vCPU: \n"
    "                                              'all' to reschedule all virtual \n"
    "                                              machines, 'uuid' to reconfigure a \n"
    "                                              specific virtual machine's CPU \n"
    "                                              affinity.\n"
    "\n"
    "Usage: opt recover[OPTIONS]\n"
    "OPTIONS:\n"
    "     The command does not support any option arguments.\n"
    "\n";

// Stacked layout for a narrower terminal. Only the first line of a description is indented, by
// five; its other lines start at the left edge. Lines carry no trailing blank here, and two empty
// lines follow each description. "opt recover" has no options to lay out, so its section is the
// same in both texts.
const std::string HELP_AT_78 =
    "Usage: set config[OPTIONS]\n"
    "OPTIONS:\n"
    "     -sp ,--sched-policy\n"
    "\n"
    "     Set scheduling policy, with valid values including dynamicAffinity and\n"
    "affinity.\n"
    "\n"
    "\n"
    "Usage: query affinity[OPTIONS]\n"
    "OPTIONS:\n"
    "     -s ,--scope\n"
    "\n"
    "     Query virtual machine vCPU affinity: 'all' to retrieve affinity\n"
    "information for all virtual machines, 'uuid' to fetch affinity details for a\n"
    "specific virtual machine.\n"
    "\n"
    "\n"
    "Usage: opt reassign[OPTIONS]\n"
    "OPTIONS:\n"
    "     -s ,--scope\n"
    "\n"
    "     Realign virtual machine vCPU: 'all' to reschedule all virtual machines,\n"
    "'uuid' to reconfigure a specific virtual machine's CPU affinity.\n"
    "\n"
    "\n"
    "Usage: opt recover[OPTIONS]\n"
    "OPTIONS:\n"
    "     The command does not support any option arguments.\n"
    "\n";

const std::string TOO_MANY = "INFO: Unsupported number of parameters\n";
// At 76 characters this stays on one line of an 80-column terminal. On a pipe the same message is
// broken after each word, which the last case of the table spells out.
const std::string MISSING = "ERROR: Missing the specific param. Please try 'orvctl --help' for more info.\n";
// Expected on standard error, while FAILED goes to standard output in the same run.
const std::string NO_DAEMON = "Connection Failed\nFailed to connect to server\n";

// The expected statuses fall into three groups: 2 after help, 1 when the words are too many or
// name no command, and 0 once a known command was recognised, even if its option is missing or the
// connection fails. Messages wrap at the terminal width too: the answer to "opt recover --help"
// breaks after "try", at 74 characters, because the next word would end at 82.
INSTANTIATE_TEST_SUITE_P(
    WithoutDaemon, OrvctlRunTest,
    testing::Values(
        RunCase{"HelpAt80ColumnsListsTheFourCommandsInTwoColumns", {"--help"}, 80, HELP_AT_80, "", 2},
        RunCase{"HelpAt78ColumnsStacksNameAndDescription", {"--help"}, 78, HELP_AT_78, "", 2},
        RunCase{"ProgramNameAloneListsAllCommands", {}, 80, HELP_AT_80, "", 2},
        RunCase{"HelpOfOneCommand",
                {"set", "config", "-h"},
                80,
                "OPTIONS:\n"
                "    -sp  ,--sched-policy                      Set scheduling policy, with valid \n"
                "                                              values including dynamicAffinity \n"
                "                                              and affinity.\n"
                "\n",
                "",
                2},
        RunCase{"HelpOfTheCommandWithoutOptions",
                {"opt", "recover", "--help"},
                80,
                "INFO: The command does not exist or does not support parameters.Please try\n"
                "'orvctl --help' for more info.\n",
                "",
                2},
        // Eleven words, help request or not, end before the parser sees them.
        RunCase{"ElevenWordsAreTooMany", {"x", "x", "x", "x", "x", "x", "x", "x", "x", "x"}, 80, TOO_MANY, "", 1},
        RunCase{"ElevenWordsEndingInHelpAreTooMany",
                {"query", "affinity", "-s", "all", "x", "x", "x", "x", "x", "--help"},
                80,
                TOO_MANY,
                "",
                1},
        RunCase{"TenWordsReachTheParser",
                {"x", "x", "x", "x", "x", "x", "x", "x", "x"},
                80,
                "ERROR: Unrecognized command. Please try '--help' for more info.\n",
                "",
                1},
        // Nothing is sent: with nothing listening a send would have reported the connection.
        RunCase{"SetConfigWithoutItsOption", {"set", "config"}, 80, MISSING, "", 0},
        RunCase{"QueryAffinityWithoutItsOption", {"query", "affinity"}, 80, MISSING, "", 0},
        RunCase{"ReassignWithoutItsOption", {"opt", "reassign"}, 80, MISSING, "", 0},
        RunCase{"SetConfigWithNoDaemon", {"set", "config", "-sp", "affinity"}, 80, FAILED, NO_DAEMON, 0},
        RunCase{"QueryAffinityWithNoDaemon", {"query", "affinity", "--scope", "all"}, 80, FAILED, NO_DAEMON, 0},
        RunCase{"ReassignWithNoDaemon", {"opt", "reassign", "-s", "all"}, 80, FAILED, NO_DAEMON, 0},
        RunCase{"MessageOnAPipeIsOneWordPerLine",
                {"set", "config"},
                orv::test::NO_TERMINAL,
                "ERROR:\nMissing\nthe\nspecific\nparam.\nPlease\ntry\n'orvctl\n--help'\nfor\nmore\ninfo.\n",
                "ERROR: Failed to get terminal size.\n",
                0}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Replaces the whole content and adds no newline. The stream closes on return, so the text is in
// the file before a later orvctl run reads or overwrites it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Printed around the restore, and expected even when no VM is running and there is nothing to
// write.
const std::vector<std::string> RECOVERED = {"Start recover vm affinity setting.",
                                            "Success to recover vm affinity setting."};

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Each file a placement writes, and what the VM's libvirt pinning puts back into it.
struct PinnedFile {
    // Not owned: the VM has to outlive the entry, so the test declares its VMs before the table.
    const simhost::Vm* vm;
    // Path below the VM's cgroup directory.
    std::string file;
    // Written as single CPUs, so a pinning given as "0-3" is expected back as "0 1 2 3".
    std::string pinning;
};

TEST(OrvctlRecoverTest, WritesTheLibvirtPinningOfEveryRunningVmBack) {
    const simhost::Vm web = simhost::StartVm({"web", 2, "", {"0-3", "8-11"}, {{1, "4-5"}, {2, "6"}}, "0-3", ""});
    // No list per vCPU here, so vcpu0 is expected to get the VM-wide "12-15"; web covers the other
    // case, with a list of its own for each vCPU.
    const simhost::Vm db = simhost::StartVm({"db", 1, "12-15", {}, {}, "12,14", ""});
    const std::vector<PinnedFile> files{
        {&web, "vcpu0/cpuset.cpus", "0 1 2 3"},    {&web, "vcpu1/cpuset.cpus", "8 9 10 11"},
        {&web, "iothread1/cpuset.cpus", "4 5"},    {&web, "iothread2/cpuset.cpus", "6"},
        {&web, "emulator/cpuset.cpus", "0 1 2 3"}, {&db, "vcpu0/cpuset.cpus", "12 13 14 15"},
        {&db, "emulator/cpuset.cpus", "12 14"},
    };
    // As a daemon stopped without its restore would leave them.
    for (const auto& f : files) {
        // CPU 7 is in none of the pinnings above, so a file that the restore skips keeps a value
        // that cannot match.
        WriteFile(f.vm->cgroupDir + "/" + f.file, "7");
    }
    ChildResult run = RunOrvctl({"opt", "recover"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.out, Lines(RECOVERED) + SUCCESS);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    for (const auto& f : files) {
        EXPECT_EQ(simhost::CgroupFile(*f.vm, f.file), f.pinning) << f.vm->name << " " << f.file;
    }
}

TEST(OrvctlRecoverTest, WithNoVmRunningWritesNothing) {
    // Taken before the run and compared whole afterwards, so a changed, added or removed cpuset
    // file would show.
    const std::map<std::string, std::string> before = simhost::CpusetFiles();
    ChildResult run = RunOrvctl({"opt", "recover"});
    EXPECT_EQ(run.out, Lines(RECOVERED) + SUCCESS);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(simhost::CpusetFiles(), before);
    EXPECT_EQ(access("/var/log/orv", F_OK), -1) << "the restore writes no log file";
}

struct RecoverFailureCase {
    std::string name;
    // Called with true to cause the fault and with false to end it. A plain function pointer
    // suffices because the lambdas in the table capture nothing.
    void (*breakHost)(bool broken);
    // The one line expected before FAILED; it tells at which step the restore gave up.
    std::string line;
};

void PrintTo(const RecoverFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OrvctlRecoverFailureTest : public testing::TestWithParam<RecoverFailureCase> {};

TEST_P(OrvctlRecoverFailureTest, FailsAndWritesNothing) {
    const RecoverFailureCase& c = GetParam();
    // The cases share one host; each starts a VM of its own.
    const simhost::Vm vm = simhost::StartVm({"unreached-" + c.name, 1, "0-3", {}, {}, "0-3", ""});
    // Outside the VM's pinning of 0-3, so a restore that reached this file in spite of the fault
    // would change it.
    WriteFile(vm.cgroupDir + "/vcpu0/cpuset.cpus", "7");
    c.breakHost(true);
    ChildResult run = RunOrvctl({"opt", "recover"});
    // Ended before the checks, because the fault belongs to the shared host and would otherwise
    // reach the next case.
    c.breakHost(false);
    EXPECT_EQ(run.out, c.line + "\n" + FAILED);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(simhost::CgroupFile(vm, "vcpu0/cpuset.cpus"), "7");
}

// The cases fail two different steps, opening libvirt and listing the VMs, and each has its own
// message.
INSTANTIATE_TEST_SUITE_P(
    Steps, OrvctlRecoverFailureTest,
    testing::Values(RecoverFailureCase{"LibvirtDown",
                                       [](bool broken) { broken ? simhost::LibvirtDown() : simhost::LibvirtUp(); },
                                       "Libvirt helper init failed."},
                    RecoverFailureCase{"VmListFails",
                                       [](bool broken) { simhost::SetFault("fail:virConnectListAllDomains", broken); },
                                       "Get vm info failed."}),
    [](const testing::TestParamInfo<RecoverFailureCase>& info) { return info.param.name; });

}  // namespace
