// The launcher seen from the machine: what a command inside sees, what the machine keeps
// seeing, exit codes, and that nothing it started outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "tests/read_file.h"
#include "tests/subprocess.h"

namespace simhost::test {
namespace {

// Runs the launcher as a separate process and judges it by its exit code, its output and what it
// leaves on the machine. Tables pair a host description with a shell script and its exact output,
// or a malformed description with the error it must produce. Exit code 77 means that this machine
// cannot provide a simulated host, so tests that need one look for it before they check results.
// The test that has to watch the machine while a command runs inside forks the launcher itself and
// waits for a file written by that command.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/simhost-test-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on. The launcher's error output becomes the skip
// reason.
#define SKIP_IF_NO_NAMESPACE(outcome)  \
    if ((outcome).exitCode == 77) {    \
        GTEST_SKIP() << (outcome).err; \
    }

struct SeenCase {
    const char* name;
    const char* host;
    const char* script;
    // The complete standard output, compared exactly, final newline included.
    const char* expected;
};

void PrintTo(const SeenCase& c, std::ostream* os) {
    *os << c.name;
}

class SeenInside : public ::testing::TestWithParam<SeenCase> {};

TEST_P(SeenInside, MatchesTheDescription) {
    const SeenCase& c = GetParam();
    Outcome outcome = RunInHost(c.host, c.script);
    SKIP_IF_NO_NAMESPACE(outcome);
    // The exit code is that of the script's last command. Steps that may fail on purpose, such as
    // grep -c with a count of 0, which exits with 1, are therefore followed by a semicolon and
    // another command.
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.expected);
}

// The expected numbers follow from each host's layout. On large.host, CPU 319 is in cluster 319 /
// 4 = 79, which spans 316-319, and in node 319 / 40 = 7, which spans 280-319. On reference.host,
// CPU 9 is in cluster 9 / 4 = 2, CPUs 8-11. A file that must be absent shows up as missing output,
// because the error text of ls is discarded. ControllerCommands expects domain id 1, so it depends
// on a run starting with no earlier VMs.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SeenInside,
    ::testing::Values(
        SeenCase{"ReferenceClusterOfCpu9", "reference.host",
                 "cd /sys/devices/system/cpu/cpu9 && cat topology/cluster_id topology/cluster_cpus_list "
                 "topology/thread_siblings_list && ls -d node*",
                 "2\n8-11\n9\nnode1\n"},
        SeenCase{"ReferenceNodesAndCpuList", "reference.host",
                 "cat /sys/devices/system/node/node0/cpulist /sys/devices/system/node/node1/cpulist "
                 "/sys/devices/system/cpu/online; ls /sys/devices/system/cpu | grep -c '^cpu[0-9]'",
                 "0-7\n8-15\n0-15\n16\n"},
        SeenCase{"ReferenceKernelHasNoTunables", "reference.host",
                 "grep -c dynamic_affinity=enable /proc/cmdline; "
                 "ls /proc/sys/kernel/sched_util_low_pct /proc/sys/kernel/dynamic_affinity_cluster_sched "
                 "2>/dev/null; cat /proc/sys/kernel/pid_max >/dev/null && echo other-tunables-kept",
                 "0\nother-tunables-kept\n"},
        SeenCase{"MachineTunablesCannotBeChanged", "reference.host",
                 "v=$(cat /proc/sys/kernel/pid_max); (echo $v > /proc/sys/kernel/pid_max) 2>/dev/null && echo written "
                 "|| echo refused",
                 "refused\n"},
        SeenCase{"SmtSiblingsArePairs", "smt2.host",
                 "cat /sys/devices/system/cpu/cpu5/topology/thread_siblings_list "
                 "/sys/devices/system/cpu/cpu12/topology/thread_siblings_list "
                 "/sys/devices/system/cpu/cpu5/topology/cluster_cpus_list",
                 "4-5\n12-13\n4-7\n"},
        SeenCase{"OfflineCpuHasNoTopology", "offline-cpu.host",
                 "ls /sys/devices/system/cpu/cpu5; cat /sys/devices/system/cpu/cpu5/online "
                 "/sys/devices/system/cpu/cpu4/topology/cluster_cpus_list "
                 "/sys/devices/system/node/node0/cpulist /sys/devices/system/cpu/offline",
                 "node0\nonline\n0\n4,6-7\n0-4,6-7\n5\n"},
        SeenCase{"DynamicAffinityKernel", "dynamic-affinity.host",
                 "grep -o dynamic_affinity=enable /proc/cmdline; "
                 "echo 60 > /proc/sys/kernel/sched_util_low_pct && cat /proc/sys/kernel/sched_util_low_pct "
                 "/proc/sys/kernel/dynamic_affinity_cluster_sched",
                 "dynamic_affinity=enable\n60\n0\n"},
        SeenCase{
            "LargeHostHas320Cpus", "large.host",
            "ls /sys/devices/system/cpu | grep -c '^cpu[0-9]'; "
            "cat /sys/devices/system/node/node7/cpulist /sys/devices/system/cpu/cpu319/topology/cluster_id "
            "/sys/devices/system/cpu/cpu319/topology/cluster_cpus_list; ls -d /sys/devices/system/cpu/cpu319/node*",
            "320\n280-319\n79\n316-319\n/sys/devices/system/cpu/cpu319/node7\n"},
        SeenCase{
            "RealStackHostIsCpus0To7", "realstack.host",
            "cat /sys/devices/system/node/node0/cpulist /sys/devices/system/node/node1/cpulist "
            "/sys/devices/system/cpu/cpu6/topology/cluster_id /sys/devices/system/cpu/cpu6/topology/cluster_cpus_list",
            "0-3\n4-7\n3\n6-7\n"},
        SeenCase{"FreshRunLogAndCgroupTree", "reference.host",
                 "ls -A /var/log; test -e /var/run/orv || echo no-orv-dir; "
                 "cd /sys/fs/cgroup/cpuset && ls machine.slice && cat cpuset.cpus machine.slice/cpuset.mems",
                 "no-orv-dir\ncpuset.cpus\ncpuset.mems\ntasks\n0-15\n0-1\n"},
        SeenCase{"ControllerCommands", "reference.host",
                 "simhost vm start --name a --vcpus 2 --pin 4-7 >/dev/null && simhost vm list | cut -d' ' -f1,3 && "
                 "simhost cpusets | grep 'vcpu1/cpuset.cpus' && simhost vm stop --name a --how host && "
                 "simhost vm list | wc -l; simhost vm stop --name a 2>/dev/null; echo stop-unknown=$?; "
                 "simhost vm start 2>/dev/null; echo usage=$?",
                 "a 1\nmachine-qemu\\x2d1\\x2da.scope/libvirt/vcpu1/cpuset.cpus: 4-7\n0\nstop-unknown=1\nusage=2\n"},
        SeenCase{"LoaderStillReachable", "reference.host",
                 "ls /usr/lib64/ld-linux-x86-64.so.2 >/dev/null && /bin/echo dynamic-programs-run",
                 "dynamic-programs-run\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, PassesTheCommandExitCodeThrough) {
    // 3 is none of the codes the launcher is seen to use for itself here (1, 2 and 77), so it can
    // only come from the command.
    Outcome outcome = RunInHost("reference.host", "exit 3");
    SKIP_IF_NO_NAMESPACE(outcome);
    EXPECT_EQ(outcome.exitCode, 3);
}

struct BadDescription {
    const char* name;
    const char* text;
    // Searched for within the error output, not compared as a whole; rows that give a file name
    // and line number check these too.
    const char* message;
};

void PrintTo(const BadDescription& c, std::ostream* os) {
    *os << c.name;
}

class BadDescriptions : public ::testing::TestWithParam<BadDescription> {};

// A malformed description is a usage error naming the file and line, before any mount.
TEST_P(BadDescriptions, AreRefusedWithTheirLine) {
    TempDir tmp;
    std::string path = tmp.path + "/bad.host";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the launcher reads it.
    std::ofstream(path) << GetParam().text;
    Outcome outcome = RunInHost(path, "true");
    // The command is true, so a description that was accepted would give 0. There is no skip on 77
    // here: the refusal comes before anything that needs a namespace.
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, BadDescriptions,
    ::testing::Values(
        BadDescription{"UnknownLine", "cluster 0 node 0 cpus 0-3\nsockets 2\n", "bad.host:2: unknown line 'sockets 2'"},
        BadDescription{"CpuInTwoClusters", "cluster 0 node 0 cpus 0-3\ncluster 1 node 0 cpus 3-5\n",
                       "bad.host:2: CPU 3 in two clusters"},
        BadDescription{"ClusterTwice", "cluster 0 node 0 cpus 0-3\ncluster 0 node 1 cpus 4-7\n",
                       "bad.host:2: cluster 0 given twice"},
        BadDescription{"BadCpuList", "cluster 0 node 0 cpus 3-1\n", "bad.host:1: bad CPU list: 3-1"},
        BadDescription{"OfflineCpuNotDescribed", "layout 1x1x4\noffline 9\n", "offline CPU 9 is not described"},
        BadDescription{"CpuZeroOffline", "layout 1x1x4\noffline 0\n", "CPU 0 cannot be offline"},
        BadDescription{"NoCpus", "# nothing\ncmdline quiet\n", "no CPUs described"},
        BadDescription{"BadLayout", "layout 2x2\n", "expected layout NODESxCLUSTERSxCPUS"},
        BadDescription{"BadSwitch", "layout 1x1x2\ntunables maybe\n", "bad.host:2: expected yes or no"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, RejectsAnUnknownHostDescription) {
    Outcome outcome = RunInHost("no-such.host", "true");
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("no-such.host"), std::string::npos) << outcome.err;
}

// Against the real libvirt: the machine's client library, cgroup tree, /run entries and processes.
TEST(Launcher, SystemLibvirtKeepsTheMachinesStack) {
    const char* library = "/usr/lib/x86_64-linux-gnu/libvirt.so.0";
    Outcome outcome = RunInHost("realstack.host",
                                std::string("cmp -s ") + simhost::kLibvirtPath + " " + library +
                                    " && echo same-library; test -e /run/simhost/host && echo host-laid; "
                                    "grep -c ' /sys/fs/cgroup/cpuset tmpfs ' /proc/self/mounts; "
                                    "test -e /proc/1/cmdline && echo machine-processes; simhost vm list",
                                {"--libvirt", "system"});
    if (::access(library, R_OK) != 0) {
        EXPECT_EQ(outcome.exitCode, 77);
        EXPECT_NE(outcome.err.find("no libvirt client library"), std::string::npos) << outcome.err;
        return;
    }
    EXPECT_EQ(outcome.exitCode, 1) << "the controller refuses: the VMs are real";
    EXPECT_EQ(outcome.out, "same-library\nhost-laid\n0\nmachine-processes\n");
    EXPECT_NE(outcome.err.find("machine's libvirt"), std::string::npos) << outcome.err;
}

TEST(Launcher, ControllerRefusesToRunOutsideAHost) {
    Outcome outcome = RunProgram({SIMHOST_LAUNCHER, "vm", "list"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("not inside a simulated host"), std::string::npos) << outcome.err;
}

TEST(Launcher, WithoutRootItSkipsWithTheReason) {
    // setpriv changes the ids and then executes the launcher in its place, so the exit code is the
    // launcher's own. Supplementary groups survive a change of ids unless they are cleared, hence
    // --clear-groups.
    Outcome outcome = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SIMHOST_LAUNCHER,
                                  "run", "--host", "reference.host", "--", "true"});
    EXPECT_EQ(outcome.exitCode, 77);
    EXPECT_NE(outcome.err.find("skipped"), std::string::npos) << outcome.err;
}

// While a command runs inside, the machine's namespace keeps its own sysfs, procfs and /run.
TEST(Launcher, MachineNamespaceSeesNoneOfTheHost) {
    TempDir tmp;
    // Both files are read before the launcher starts, as the reference for the same reads while it
    // is running.
    std::string cmdlineBefore = Slurp("/proc/cmdline");
    std::string onlineBefore = Slurp("/sys/devices/system/cpu/online");
    // RunInHost returns only when the command has ended, so the test forks the launcher directly
    // to look at the machine in the meantime.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The ready file tells that the host is set up and the command is running. exec puts sleep
        // in the shell's place, so the later SIGTERM meets sleep and not a shell waiting for it.
        std::string script = "echo up > " + tmp.path + "/ready; exec sleep 60";
        ::execl(SIMHOST_LAUNCHER, SIMHOST_LAUNCHER, "run", "--host", "large.host", "--", "sh", "-c", script.c_str(),
                nullptr);
        ::_exit(127);
    }
    int status = 0;
    bool exited = false;
    // Waits at most 500 times 10 ms, about five seconds. Polling the child as well ends the wait
    // at once when the launcher gives up early, for instance with 77.
    for (int i = 0; i < 500 && Slurp(tmp.path + "/ready").empty(); ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped at this point and must not be waited for or signalled
            // again; both ways on from here leave the test before the kill.
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace";
    }
    ASSERT_FALSE(exited) << "the launcher ended early";
    ASSERT_EQ(Slurp(tmp.path + "/ready"), "up\n");
    EXPECT_EQ(Slurp("/proc/cmdline"), cmdlineBefore);
    EXPECT_EQ(Slurp("/sys/devices/system/cpu/online"), onlineBefore);
    // Guards the comparison above: on a machine that really had CPUs 0-319, equal values would not
    // show that the simulated ones stayed inside.
    EXPECT_NE(onlineBefore, "0-319\n");
    EXPECT_NE(::access("/run/simhost", F_OK), 0);
    // Fields in mountinfo are separated by spaces, so this matches the word as a whole field and
    // not as part of a path.
    EXPECT_EQ(Slurp("/proc/self/mountinfo").find(" simhost "), std::string::npos);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The launcher has to end by a normal exit with 128 + 15 = 143, the shell's convention for a
    // command ended by SIGTERM, and not be killed by the signal itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << "SIGTERM reaches the command";
}

// Processes of the machine whose command line holds `token` (the launcher's PID namespace
// numbers its processes differently, so they are found by what they run).
int ProcessesRunning(const std::string& token) {
    int found = 0;
    // The arguments in cmdline are separated by NUL bytes; turning them into spaces lets a token
    // such as a command with its argument match.
    Outcome ps = RunProgram({"sh", "-c", "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done"});
    std::istringstream lines(ps.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines that mention /proc/ are left out, among them the scanning shell's own, whose
        // command line contains this very loop.
        if (line.find(token) != std::string::npos && line.find("/proc/") == std::string::npos) {
            ++found;
        }
    }
    return found;
}

// Orphans, a detached session and a process that ignores SIGTERM all end with the run.
TEST(Launcher, NoProcessItStartedOutlivesIt) {
    // Builds a sleep time peculiar to this test process: with PID 1234 it is 901234.5 seconds.
    // Sleeps of other programs are then not counted, and at more than ten days none of these can
    // end by itself during the test.
    std::string token = std::to_string(900000 + ::getpid() % 99999) + ".5";
    std::string sleeper = "sleep " + token;
    // Starts four sleeps: a background child, an orphan whose shell exits at once, one in a
    // session of its own, and one that ignores SIGTERM, since an ignored signal stays ignored
    // across exec. The pause gives them time to start. The anchored pattern counts the sleeps
    // alone, not the shells whose command lines merely contain the same words.
    std::string script = sleeper + " & sh -c '" + sleeper + " &'; setsid " + sleeper + " & " +
                         "sh -c 'trap \"\" TERM; exec " + sleeper + "' & sleep 0.3; " + "ps -e -o args | grep -c '^" +
                         sleeper + "$'";
    Outcome outcome = RunInHost("reference.host", script);
    SKIP_IF_NO_NAMESPACE(outcome);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "4\n") << "all four were running inside";
    // Counted from the machine after the launcher has returned. The 4 above gives this 0 its
    // meaning: the processes did exist.
    EXPECT_EQ(ProcessesRunning(sleeper), 0);
}

// A sanitizer build's tests set its options for every program they run, the command too.
TEST(Launcher, PassesSanitizerOptionsToTheCommand) {
    const char* names[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
    for (const char* name : names) {
        const char* inherited = std::getenv(name);
        // Options already set are kept, so a sanitizer build runs with its own. The value is
        // copied before setenv, which may invalidate the pointer getenv returned.
        std::string value = inherited != nullptr ? inherited : "verbosity=0";
        ::setenv(name, value.c_str(), 1);
        // printf %s adds no newline, so the output must equal the value exactly.
        Outcome outcome = RunInHost("reference.host", std::string("printf %s \"$") + name + "\"");
        // Undone before the skip macro, which may return from the test. An inherited variable was
        // set to the value it already had, so it needs no restoring.
        if (inherited == nullptr) {
            ::unsetenv(name);
        }
        SKIP_IF_NO_NAMESPACE(outcome);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, value) << name;
    }
}

TEST(Launcher, ProcessesInsideSeeOnlyTheHostsProcesses) {
    // The unquoted $p joins the lines from ls with spaces, which gives one line. The /proc pattern
    // is expanded in the substitution's own process, so that process, number 3, is in the list.
    Outcome outcome = RunInHost("reference.host", "echo $$; p=$(ls -d /proc/[0-9]*); echo $p");
    SKIP_IF_NO_NAMESPACE(outcome);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "2\n/proc/1 /proc/2 /proc/3\n") << "the launcher's init, the shell, ls";
}

}  // namespace
}  // namespace simhost::test
