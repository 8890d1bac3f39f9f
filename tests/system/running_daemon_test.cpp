// The running daemon on the simulated host: its threads and capabilities, VM events, the
// five-second pass, the control socket and the orderly stop. The log and the cpuset files decide.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "running_support.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::test;
using ::testing::Contains;
using ::testing::IsSupersetOf;

// Finds the first line equal to the whole text, or returns lines.size() when there is none. A
// missing line thus sorts after each line that is present: "a before b" fails when a is missing
// but holds when b is. Tests that compare positions therefore also check that the later line
// exists.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == line) {
            return i;
        }
    }
    return lines.size();
}

TEST(RunningDaemon, StartsItsThreadsThenStopsAtOnceAndRestoresTheLibvirtPinning) {
    simhost::VmSpec spec;
    spec.name = "db";
    spec.vcpus = 2;
    // The IO thread and the emulator get different ranges, 0-7 and 0-15, so this VM has more to
    // restore than vCPU files. The second VM uses the plain helper.
    spec.ioThreads = {{1, "0-7"}};
    spec.emulatorPin = "0-15";
    simhost::Vm db = simhost::StartVm(spec);
    simhost::Vm web = StartVm("web", 3);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing()) << DaemonLogText();
    ASSERT_TRUE(Eventually([] { return PassesDone(1); }));

    const std::vector<std::string> lines = DaemonLogLines();
    const std::vector<std::string> startUp = {"INFO Start to listen vm event", "INFO Start to listen vm event queue",
                                              "INFO Start to run cluster compaction looper", "INFO Start compaction.",
                                              std::string("INFO ") + SERVER_STARTED};
    // Order is left out here because several threads write these lines and may interleave. The
    // next check fixes the one order that matters: the looper line comes before its first pass.
    EXPECT_THAT(lines, IsSupersetOf(startUp));
    EXPECT_LT(IndexOf(lines, "INFO Start to run cluster compaction looper"), IndexOf(lines, "INFO Start compaction."));
    EXPECT_TRUE(Placed(db));
    EXPECT_TRUE(Placed(web));

    // Right after a pass the compaction thread sleeps and the main thread waits in accept.
    ASSERT_EQ(orvd.Stop(), 0) << DaemonLogText();
    const std::vector<std::string> after = DaemonLogLines();
    const size_t socketExit = IndexOf(after, "INFO Exit flag is true. Socket server exit.");
    const size_t timerExit = IndexOf(after, "INFO Exit flag is true. Cluster compaction timer exit.");
    EXPECT_LT(socketExit, timerExit) << "the socket loop ends at once, before the sleeping compaction thread";
    // This also shows that the line exists: for a missing one IndexOf gives after.size(), not
    // after.size() - 1. The comparison with socketExit above relies on that.
    EXPECT_EQ(timerExit, after.size() - 1) << "the compaction thread's line is the last one";
    EXPECT_EQ(CountLogLines("ERROR Failed to accept client connection"), 0U) << "a stop is no failed accept";
    EXPECT_EQ(CountLogLines("ERROR Accept failed"), 0U) << "woken by the stop, not failed";
    EXPECT_THAT(after, Contains("INFO Exit flag is true. vm event handler exit."));
    ExpectLibvirtPinning(db);
    ExpectLibvirtPinning(web);
}

TEST(RunningDaemon, SigtermDuringStartUpStillEndsWithTheLibvirtPinning) {
    simhost::Vm web = StartVm("web", 2);
    RunningOrvd orvd;
    // Looks at the process output, not at the log file, to catch a moment when the log module is
    // only being set up and most of the start-up still lies ahead.
    ASSERT_TRUE(orvd.Process().WaitForOutput("Start to init log module", 30s));
    EXPECT_EQ(orvd.Stop(), 0) << DaemonLogText();

    // Both loops log their exit although the signal came before they ran, so an early stop goes
    // through the same ending as a late one.
    EXPECT_TRUE(LogHas("INFO Exit flag is true. Cluster compaction timer exit.")) << DaemonLogText();
    EXPECT_TRUE(LogHas("INFO Exit flag is true. Socket server exit.")) << DaemonLogText();
    ExpectLibvirtPinning(web);
}

TEST(RunningDaemon, VmStartedWhileRunningIsPinnedByItsEventBeforeTheNextPass) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([] { return PassesDone(1); }));
    // Read once the first pass is over, when the next is about five seconds away. If the count is
    // 1 here and still 1 after the placement, no pass started in between and the event did the
    // work.
    const size_t passes = CountLogLines("INFO Start compaction.");

    simhost::Vm web = StartVm("web", 2);
    ASSERT_TRUE(Eventually([&] { return Placed(web); })) << DaemonLogText();
    EXPECT_EQ(CountLogLines("INFO Start compaction."), passes) << "placed by the event, not by a pass";
    EXPECT_EQ(orvd.Stop(), 0);
    ExpectLibvirtPinning(web);
}

// The daemon is held while a VM starts, then SIGTERM and SIGCONT come together: the listener
// still queues the VM's event after the flag was set, and the stop drops it instead of placing
// the VM (the queue itself keeps events from a flagged Pop, see its unit tests).
TEST(RunningDaemon, SigtermWithAnEventQueuedAtTheStopLeavesItUnhandled) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    // With the first pass done, the daemon is idle when it is held, and a pass is less likely to
    // pick up the new VM instead of its event.
    ASSERT_TRUE(Eventually([] { return PassesDone(1); }));
    orvd.Process().Signal(SIGSTOP);
    simhost::Vm late = StartVm("late", 2);
    // A stopped process does not handle SIGTERM until it continues, so the signal stays pending.
    // Sent the other way round, SIGCONT would give the daemon time to handle the event before it
    // learns of the stop.
    orvd.Process().Signal(SIGTERM);
    orvd.Process().Signal(SIGCONT);

    // Wait instead of Stop, since the SIGTERM has already been sent.
    EXPECT_EQ(orvd.Process().Wait(60s), 0) << DaemonLogText();
    EXPECT_TRUE(LogHas("INFO Receive domain event. id=2")) << "the listener queued the event";
    EXPECT_FALSE(LogHas("INFO Add domain info.")) << "the queued event was handled: " << DaemonLogText();
    ExpectLibvirtPinning(late);
}

TEST(RunningDaemon, StoppedVmFreesItsSlotsAndTheCompactionMovesAnotherIntoThem) {
    simhost::Vm first = StartVm("first", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([&] { return Placed(first); }));
    // Started after the first VM has its CPUs, so the two take their places in a known order and
    // the second cannot get the slots that are freed later.
    simhost::Vm second = StartVm("second", 2);
    ASSERT_TRUE(Eventually([&] { return Placed(second); }));
    // Joins the CPUs of both vCPUs into one set. It has to be read now, as the cpuset files go
    // with the VM when it stops.
    std::set<int> freed = VcpuCpus(first, 0);
    freed.merge(VcpuCpus(first, 1));
    std::set<int> before = VcpuCpus(second, 0);
    before.merge(VcpuCpus(second, 1));
    // If the two sets were equal from the start, the wait below would succeed without any move.
    ASSERT_NE(freed, before);

    simhost::StopVm("first");
    EXPECT_TRUE(Eventually([&] {
        std::set<int> now = VcpuCpus(second, 0);
        now.merge(VcpuCpus(second, 1));
        // The second VM must end on exactly the freed CPUs. For example, with freed {0, 1} and
        // before {2, 3}, a half-moved {0, 3} keeps the wait going.
        return now == freed;
    })) << DaemonLogText();
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningDaemon, VmWhoseCgroupAppearsLaterIsPlacedByALaterPass) {
    simhost::Vm web = StartVm("web", 2);
    // The parent of the VM's cgroup directory is moved as a whole, so the emulator and vCPU
    // directories below it vanish and return together.
    const fs::path scope = fs::path(web.cgroupDir).parent_path();
    const fs::path away = "/sys/fs/cgroup/cpuset/parked.scope";  // outside machine.slice: not found
    fs::rename(scope, away);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([] { return PassesDone(1); }));

    fs::rename(away, scope);
    // Read at once after the move back, while the next pass is still some seconds away. A wait
    // here would let that pass place the VM.
    EXPECT_FALSE(Placed(web)) << "nothing could be written while the directory was missing";
    EXPECT_TRUE(Eventually([&] { return Placed(web); })) << DaemonLogText();
    EXPECT_EQ(orvd.Stop(), 0);
}

// Returns the value after "field:" without its leading blanks. For "CapEff:\t00" the field has 6
// characters, the search starts at index 7, the tab, and the value begins at 8. The colon in the
// comparison keeps a longer field name from matching. A missing file or field gives "", which
// fails the comparison with a mask.
std::string TaskStatusField(const std::string& task, const std::string& field) {
    std::ifstream in(task + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return "";
}

TEST(RunningDaemon, RunsFourThreadsEachWithOnlyTheTwoCapabilitiesPermittedAndNoneInEffect) {
    simhost::Vm web = StartVm("web", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    const std::string tasks = "/proc/" + std::to_string(orvd.Process().Pid()) + "/task";
    // Twenty samples 50 ms apart watch the threads for about a second, so one that starts or ends
    // after the daemon is serving shows up in the count.
    for (int sample = 0; sample < 20; ++sample) {
        std::vector<std::string> threads;
        for (const auto& entry : fs::directory_iterator(tasks)) {
            threads.push_back(entry.path().string());
        }
        ASSERT_EQ(threads.size(), 4U);
        for (const auto& task : threads) {
            SCOPED_TRACE(task);
            EXPECT_EQ(TaskStatusField(task, "CapEff"), "0000000000000000");
            // Hexadecimal a is binary 1010, so bits 1 and 3 are set: the numbers of
            // CAP_DAC_OVERRIDE and CAP_FOWNER.
            EXPECT_EQ(TaskStatusField(task, "CapPrm"), "000000000000000a") << "CAP_DAC_OVERRIDE and CAP_FOWNER";
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(orvd.Stop(), 0);
}

// The simulated host's cgroup root is a tmpfs, not the kernel's hierarchy: said once, at start-up.
TEST(RunningDaemon, CpusetRootThatIsNoCgroupHierarchyIsWarnedOfOnceAtStartUp) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([] { return PassesDone(2); }));
    EXPECT_EQ(CountLogLines("WARN No cgroup v1 cpuset hierarchy is mounted at /sys/fs/cgroup/cpuset: orvd needs it to "
                            "place vm threads."),
              1U)
        << DaemonLogText();
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, SocketDirectoryIsCreated0700AndTheSocket0600) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    EXPECT_EQ(FileMode("/var/run/orv"), 0700U);
    struct stat st {};
    ASSERT_EQ(stat(SOCKET, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // st_mode also holds the file type. The mask keeps the permission bits: 0140600 & 07777 is
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_TRUE(LogHas("WARN Run dir not exist, try to rebuild."));
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, ExistingDirectoryKeepsItsModeAndAStaleSocketIsReplaced) {
    // mkdir fails if the directory is there, so this test needs a host on which it has not been
    // created yet.
    ASSERT_EQ(mkdir("/var/run/orv", 0755), 0);
    // mkdir takes the umask off the mode. Under a umask of 077 it would leave 0700, the mode the
    // daemon gives a directory of its own, and the check below could not tell the two apart.
    ASSERT_EQ(chmod("/var/run/orv", 0755), 0);
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // copy adds no terminating zero. The struct is zeroed and one byte is held back, so the
        // path still ends in one.
        std::string(SOCKET).copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Closing the descriptor leaves the socket file in place with nobody behind it, which is
        // what a daemon that ended without cleaning up leaves.
        close(fd);
        ASSERT_EQ(ConnectToDaemon(), -ECONNREFUSED) << "a stale socket file of an earlier run";
    }
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    EXPECT_EQ(FileMode("/var/run/orv"), 0755U);
    EXPECT_EQ(Request("optreassign"), Reply(1, "ReAssign failed, params is empty."));
    EXPECT_FALSE(LogHas("WARN Run dir not exist, try to rebuild."));
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, RequestOfMoreThan1023BytesIsCut) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    // 20 characters of command plus 1100 make 1120 bytes. The cut at 1023 leaves 1003 of the x's,
    // still a well-formed request, but for a VM that does not exist.
    const std::string request = "queryaffinity;scope:" + std::string(1100, 'x');
    EXPECT_EQ(Request(request), Reply(1, "No affinity information available"));
    EXPECT_TRUE(LogHas("INFO Received message: " + request.substr(0, 1023))) << DaemonLogText();
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, TwoClientsAtOnceAreServedOneAfterTheOther) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    int first = ConnectToDaemon();
    int second = ConnectToDaemon();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The second client writes first on purpose. If the order of bytes decided, optreassign would
    // be logged first; the order of connecting decides, so setconfig is.
    ASSERT_EQ(write(second, "optreassign", 11), 11);
    ASSERT_EQ(write(first, "setconfig", 9), 9);

    EXPECT_EQ(ReadReply(first), Reply(1, "SetConfig failed, params is empty."));
    EXPECT_EQ(ReadReply(second), Reply(1, "ReAssign failed, params is empty."));
    const std::vector<std::string> lines = DaemonLogLines();
    EXPECT_LT(IndexOf(lines, "INFO Received message: setconfig"), IndexOf(lines, "INFO Received message: optreassign"));
    close(first);
    close(second);
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, SilentClientIsAnsweredAsAnEmptyRequestAndNoLongerBlocksTheNext) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    int silent = ConnectToDaemon();
    ASSERT_GE(silent, 0);

    // This client queues behind the silent one, so its answer arrives only after the daemon has
    // given up waiting for the other.
    EXPECT_EQ(Request("optreassign"), Reply(1, "ReAssign failed, params is empty."));
    // The reply to the silent client was sent before the request above was served and has waited
    // in its socket since.
    EXPECT_EQ(ReadReply(silent), Reply(1, "Failed to deserialize command."));
    EXPECT_TRUE(LogHas("ERROR Receive failed"));
    EXPECT_TRUE(LogHas("ERROR No message received or connection closed"));
    close(silent);
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, ClientClosingBeforeTheReplyCostsOneSendFailedAndTheNextIsServed) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    // The first connection holds the loop, so the second has gone before its request is read.
    int holder = ConnectToDaemon();
    int gone = ConnectToDaemon();
    ASSERT_GE(holder, 0);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(write(gone, "setconfig", 9), 9);
    // The bytes already written can still be read after the close, so the daemon gets a whole
    // request and fails only when it sends the answer.
    close(gone);
    ASSERT_EQ(write(holder, "optreassign", 11), 11);
    EXPECT_EQ(ReadReply(holder), Reply(1, "ReAssign failed, params is empty."));
    close(holder);

    // Requests are served in turn, so once this one is answered the failed send lies behind and
    // its log line can be counted.
    EXPECT_EQ(Request("queryaffinity"), Reply(1, "QueryCpuAffinityInfo failed, params is empty."));
    EXPECT_EQ(CountLogLines("INFO Send failed"), 1U) << DaemonLogText();
    EXPECT_TRUE(orvd.Process().Running());
    EXPECT_EQ(orvd.Process().Stdout().find("Received signal 13"), std::string::npos) << "no SIGPIPE at all";
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSocket, NonRootProcessCannotConnect) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it. Status 2 marks a failed switch, apart from status 1 for a connection result other
        // than EACCES.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        // _exit skips destructors and exit handlers. The forked child holds a copy of orvd's
        // handle and of the gtest state, which belong to the parent.
        _exit(ConnectToDaemon() == -EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(orvd.Stop(), 0);
}

TEST(RunningSetConfig, DynamicAffinityWithoutTheKernelFeatureRollsBackToAffinity) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    const std::string rollback =
        "SetConfig failed, Failed to set the new configuration. Rollback to original configuration";
    EXPECT_EQ(Request("setconfig;sched-policy:dynamicAffinity"), Reply(1, rollback));
    EXPECT_TRUE(LogHas("ERROR " + rollback));

    // Still affinity: the request is the policy in force, and nothing has to be undone in the kernel.
    EXPECT_EQ(Request("setconfig;sched-policy:affinity"), Reply(0, "SetConfig success."));
    EXPECT_FALSE(LogHas("ERROR SetConfig failed, Failed to clear the existing configuration."));
    EXPECT_EQ(orvd.Stop(), 0);
}

// The VM's cgroup directory has gone when it is to be placed again: nothing can be pinned.
TEST(RunningReAssign, PlacementThatCannotBeWrittenAnswersReAssignFailed) {
    simhost::Vm web = StartVm("web", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    // The VM has to be placed before its directory goes, so that the request fails on writing the
    // pinning and not on an unknown VM.
    ASSERT_TRUE(Eventually([&] { return Placed(web); }));
    fs::rename(fs::path(web.cgroupDir).parent_path(), "/sys/fs/cgroup/cpuset/parked.scope");

    EXPECT_EQ(Request("optreassign;scope:web"), Reply(1, "ReAssign failed."));
    EXPECT_TRUE(LogHas("ERROR ReAssign failed.")) << DaemonLogText();
    EXPECT_EQ(orvd.Stop(), 0);
}

// An exception from a handler ends the socket loop without a stop signal: the daemon then stops
// its threads in the same order, writes the libvirt pinning back and ends with 0.
TEST(RunningSetConfig, ExceptionInARequestEndsTheSocketLoopAndTheDaemonStopsInOrder) {
    simhost::Vm web = StartVm("web", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([&] { return Placed(web); }));
    // Mode 0 binds even root while that capability is not in effect, so opening the file fails and
    // the policy change throws.
    ASSERT_EQ(chmod("/proc/cmdline", 0), 0) << "unreadable without CAP_DAC_OVERRIDE in effect";

    // The reply is not checked, because the exception ends the loop that would send it.
    Request("setconfig;sched-policy:dynamicAffinity");
    EXPECT_EQ(orvd.Process().Wait(60s), 0) << DaemonLogText();
    EXPECT_TRUE(LogHas("ERROR Server error: Open file failed. path=/proc/cmdline")) << DaemonLogText();
    EXPECT_TRUE(LogHas("INFO Exit flag is true. vm event handler exit."));
    EXPECT_TRUE(LogHas("INFO Exit flag is true. Cluster compaction timer exit."));
    ExpectLibvirtPinning(web);
}

// The socket loop never runs: the workers are stopped all the same and no thread outlives main.
TEST(RunningSocket, ServerThatCannotStartEndsTheDaemonInOrderWithStatusZero) {
    simhost::Vm web = StartVm("web", 2);
    {
        // A regular file takes the place of the socket directory, so no socket can be created
        // below it and bind fails.
        FILE* notADirectory = fopen("/var/run/orv", "w");
        ASSERT_NE(notADirectory, nullptr);
        fclose(notADirectory);
    }
    RunningOrvd orvd;
    EXPECT_EQ(orvd.Process().Wait(60s), 0) << DaemonLogText();
    const std::vector<std::string> lines = DaemonLogLines();
    const size_t bindFailed = IndexOf(lines, "ERROR Bind failed");
    const size_t bindError = IndexOf(lines, "ERROR Bind socket error");
    const size_t notStarted = IndexOf(lines, "ERROR Failed to start server on uds.");
    // The three comparisons work as a chain: the last shows that notStarted exists, and each
    // earlier one then shows the same for the line before it.
    EXPECT_LT(bindFailed, bindError) << DaemonLogText();
    EXPECT_LT(bindError, notStarted) << DaemonLogText();
    EXPECT_LT(notStarted, lines.size()) << DaemonLogText();
    EXPECT_FALSE(LogHas(std::string("INFO ") + SERVER_STARTED));
    // Each worker ends on its own thread, so their last lines come in any order, all after the failure.
    for (const char* workerExit :
         {"INFO Exit flag is true. vm event handler exit.", "INFO Exit flag is true. Cluster compaction timer exit.",
          "INFO Exit flag is true. virEventRunDefaultImpl loop exit."}) {
        const size_t at = IndexOf(lines, workerExit);
        // Existence is checked first, since a missing line has the index lines.size() and would
        // pass the order check that follows.
        EXPECT_LT(at, lines.size()) << workerExit << "\n" << DaemonLogText();
        EXPECT_LT(notStarted, at) << workerExit << "\n" << DaemonLogText();
    }
    ExpectLibvirtPinning(web);
}

}  // namespace
