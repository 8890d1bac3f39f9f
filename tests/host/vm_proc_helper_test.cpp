#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "vm_stand_in.h"

namespace orv::sched::acquire {
namespace {

using orv::test::LogCapture;
using orv::test::RandomUuid;
using orv::test::StandInQemu;
using ::testing::Contains;

// The helper is shared by all cases in the process, so what one scan leaves in it is still there
// when the next case starts; the log capture is new for each case.
class ProcHelperTest : public ::testing::Test {
protected:
    ProcHelper& helper = ProcHelper::GetInstance();
    LogCapture log;
};

TEST_F(ProcHelperTest, FindsTheProcessOfAUuidAndItsVcpuThreads) {
    const std::string uuid = RandomUuid();
    // Tid(n) gives the id of the thread at index n of this list. The last two threads are there to
    // be left out of the vCPU map.
    StandInQemu qemu({"-name", "guest=vm1", "-uuid", uuid}, {"CPU 0/KVM", "CPU 1/KVM", "IO iothread1", "worker"});

    Uuid2PidMap pids;
    VmVcpuTidMap vcpus = helper.GetVmProcList({uuid}, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{{uuid, qemu.Pid()}}));
    EXPECT_EQ(vcpus, (VmVcpuTidMap{{uuid, {{0, qemu.Tid(0)}, {1, qemu.Tid(1)}}}}));
    // The process map handed to the caller is also the one the helper keeps.
    EXPECT_EQ(helper.CopyUuid2PidMap(), pids);
}

TEST_F(ProcHelperTest, UuidsNoProcessNamesYieldEmptyMaps) {
    StandInQemu qemu({"-uuid", RandomUuid()}, {"CPU 0/KVM"});

    // A list that matches nothing and an empty list both count as scans with an empty result, so
    // the caller's stale entry must be cleared and not merely left without additions.
    for (const auto& uuids : {std::vector<std::string>{RandomUuid(), RandomUuid()}, std::vector<std::string>{}}) {
        Uuid2PidMap pids{{"stale", 1}};
        EXPECT_TRUE(helper.GetVmProcList(uuids, pids).empty());
        EXPECT_TRUE(pids.empty());
        EXPECT_TRUE(helper.vmVcpuTidMap.empty());
    }
}

TEST_F(ProcHelperTest, EachScanReplacesTheWholePreviousResult) {
    const std::string first = RandomUuid();
    const std::string second = RandomUuid();
    StandInQemu qemuA({first}, {"CPU 0/KVM"});
    StandInQemu qemuB({second}, {"CPU 0/KVM"});

    // The process of the first UUID keeps running, so its absence from the next result is due to
    // the shorter list alone.
    helper.GetVmProcList({first, second});
    Uuid2PidMap pids;
    VmVcpuTidMap vcpus = helper.GetVmProcList({second}, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{{second, qemuB.Pid()}}));
    EXPECT_EQ(vcpus.count(first), 0U);
}

// The order in which the walk of /proc meets the two processes decides which one is recorded.
int32_t LastInProcWalk(int32_t a, int32_t b) {
    // Repeats the walk outside the helper and relies on /proc listing the two processes in the
    // same order as during the scan. The result stays 0 if neither is met.
    int32_t last = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Comparing as text first keeps std::stoi away from entries such as "self", on which it
        // would throw.
        if (name == std::to_string(a) || name == std::to_string(b)) {
            last = std::stoi(name);
        }
    }
    return last;
}

TEST_F(ProcHelperTest, TwoProcessesNamingOneUuidRecordTheOneMetLast) {
    const std::string uuid = RandomUuid();
    StandInQemu first({uuid}, {"CPU 0/KVM"});
    StandInQemu second({"-uuid", uuid}, {"CPU 0/KVM"});

    Uuid2PidMap pids;
    VmVcpuTidMap vcpus = helper.GetVmProcList({uuid}, pids);

    const int32_t last = LastInProcWalk(first.Pid(), second.Pid());
    // The thread id must belong to the same process as the recorded pid, so a result mixing the
    // two processes fails.
    const int32_t lastTid = last == first.Pid() ? first.Tid(0) : second.Tid(0);
    EXPECT_EQ(pids, (Uuid2PidMap{{uuid, last}}));
    EXPECT_EQ(vcpus, (VmVcpuTidMap{{uuid, {{0, lastTid}}}}));
}

// The order of the list given to the scan decides, not the order in the command line. The two are
// opposite here, and the process is recorded once, under the UUID listed first.
TEST_F(ProcHelperTest, ACommandLineNamingTwoListedUuidsCountsForTheFirstInListOrder) {
    const std::string inCmdlineFirst = RandomUuid();
    const std::string inCmdlineSecond = RandomUuid();
    StandInQemu qemu({inCmdlineFirst, inCmdlineSecond}, {"CPU 0/KVM"});

    Uuid2PidMap pids;
    helper.GetVmProcList({inCmdlineSecond, inCmdlineFirst}, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{{inCmdlineSecond, qemu.Pid()}}));
}

// A long list of UUIDs: each process is found by its own UUID wherever its command line holds it
// (a word of its own, inside a longer word, after kilobytes of options), and no other is recorded.
TEST_F(ProcHelperTest, ALongListFindsEachProcessByTheUuidItsCommandLineHolds) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 500; ++i) {
        uuids.push_back(RandomUuid());
    }
    const std::string options(4000, 'x');
    // The matching UUIDs come from the end, the start and the middle of the list, so a search that
    // covers only part of it would miss one.
    StandInQemu ownWord({"-name", "guest=a", "-uuid", uuids[499]}, {"CPU 0/KVM"});
    StandInQemu insideWord({"-name", "guest=" + uuids[0] + "-b"}, {"CPU 0/KVM"});
    StandInQemu afterOptions({"-machine", options, "-uuid", uuids[250]}, {"CPU 0/KVM"});
    // One character short of a listed UUID, so this process must not be recorded.
    StandInQemu partOfAUuid({"-uuid", uuids[7].substr(1)}, {"CPU 0/KVM"});

    Uuid2PidMap pids;
    helper.GetVmProcList(uuids, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{
                        {uuids[499], ownWord.Pid()}, {uuids[0], insideWord.Pid()}, {uuids[250], afterOptions.Pid()}}));
}

// The event thread and the five-second pass may walk /proc at the same moment: each walk
// must hand back every VM it was asked for, whatever the other one does meanwhile.
TEST_F(ProcHelperTest, TwoScansAtOnceBothSeeEveryVm) {
    std::vector<std::string> uuids;
    std::vector<std::unique_ptr<StandInQemu>> qemus;
    for (int i = 0; i < 6; ++i) {
        uuids.push_back(RandomUuid());
        qemus.push_back(std::make_unique<StandInQemu>(std::vector<std::string>{"-uuid", uuids.back()},
                                                      std::vector<std::string>{"CPU 0/KVM"}));
    }
    // Incomplete rounds are counted, not asserted, inside the thread. Each thread has a counter of
    // its own, and the other one's is read only after join, so the counters need no lock.
    auto scanRepeatedly = [&](int& incomplete) {
        for (int round = 0; round < 40; ++round) {
            Uuid2PidMap pids;
            const VmVcpuTidMap vcpus = helper.GetVmProcList(uuids, pids);
            // The conditional takes in the whole expression before it: a round adds 0 if both maps
            // have all six machines and 1 otherwise.
            incomplete += pids.size() == uuids.size() && vcpus.size() == uuids.size() ? 0 : 1;
        }
    };
    int incompleteA = 0;
    int incompleteB = 0;
    // std::thread copies its arguments; std::ref makes the lambda count in incompleteB itself.
    std::thread other(scanRepeatedly, std::ref(incompleteB));
    scanRepeatedly(incompleteA);
    other.join();
    EXPECT_EQ(incompleteA, 0);
    EXPECT_EQ(incompleteB, 0);
}

// Having no vCPU threads differs from having no readable task directory: here the UUID keeps an
// entry with an empty map, there it gets no entry.
TEST_F(ProcHelperTest, AProcessWithoutVcpuThreadsGetsAnEmptyVcpuMap) {
    const std::string uuid = RandomUuid();
    StandInQemu qemu({uuid}, {"IO iothread1", "vnc_worker"});

    VmVcpuTidMap vcpus = helper.GetVmProcList({uuid});

    // The count has to be checked first, since the subscript below would create the entry it looks
    // for.
    ASSERT_EQ(vcpus.count(uuid), 1U);
    EXPECT_TRUE(vcpus[uuid].empty());
}

TEST_F(ProcHelperTest, AVcpuNumberBeyondSixteenBitsIsWarnedAboutAndSkipped) {
    const std::string uuid = RandomUuid();
    // 65535 is the largest number that fits into 16 bits and is kept; 65536 is one too many. The
    // bad one comes first to show that the threads after it are still read.
    StandInQemu qemu({uuid}, {"CPU 65536/KVM", "CPU 65535/KVM", "CPU 2/KVM"});

    VmVcpuTidMap vcpus = helper.GetVmProcList({uuid});

    EXPECT_EQ(vcpus[uuid], (ThreadIdMap{{65535, qemu.Tid(1)}, {2, qemu.Tid(2)}}));
    EXPECT_THAT(log.Messages("WARN"),
                ::testing::Contains("Tid or vcpu str to uint16 failed. err: Out of range: 65536"));
}

// A thread that cannot carry its name keeps its process's name, and a case expecting it not to be
// recorded would then pass for the wrong reason: such a stand-in refuses to start.
TEST(StandInQemuTest, AThreadNameTooLongForTheKernelStopsTheStandIn) {
    // Linux allows 15 characters in a thread name. "CPU 1234567890/KVM" has 18, while "CPU
    // 65536/KVM" in the case above has 13 and fits.
    EXPECT_THROW(StandInQemu({RandomUuid()}, {"CPU 0/KVM", "CPU 1234567890/KVM"}), std::runtime_error);
}

// Thread names to start and the ones that must be recorded. An expected entry {12, 1} means that
// number 12 belongs to the thread at index 1.
struct ThreadNameCase {
    const char* name;
    std::vector<std::string> threads;
    ThreadIdMap expectedVcpus;      // by thread index
    ThreadIdMap expectedIoThreads;  // by thread index
};

class ThreadNameTest : public ProcHelperTest, public ::testing::WithParamInterface<ThreadNameCase> {};

// Expected maps hold thread indexes; the real thread ids are known only once the stand-in runs.
ThreadIdMap WithRealTids(const ThreadIdMap& byIndex, const StandInQemu& qemu) {
    ThreadIdMap out;
    for (const auto& [key, index] : byIndex) {
        out[key] = qemu.Tid(static_cast<size_t>(index));
    }
    return out;
}

TEST_P(ThreadNameTest, RecordsOnlyThreadsNamedLikeQemusVcpuAndIoThreads) {
    const ThreadNameCase& c = GetParam();
    StandInQemu qemu({RandomUuid()}, c.threads);

    ThreadIdMap vcpus;
    ThreadIdMap ioThreads;
    // Finding no vCPU thread is not an error: the status is 0 for the cases with an empty map too.
    EXPECT_EQ(ProcHelper::GetVcpuList(qemu.Pid(), vcpus), 0U);
    ProcHelper::GetIOThreads(qemu.Pid(), ioThreads);

    EXPECT_EQ(vcpus, WithRealTids(c.expectedVcpus, qemu));
    EXPECT_EQ(ioThreads, WithRealTids(c.expectedIoThreads, qemu));
}

// The pattern may sit anywhere in the name and allows several blanks before the vCPU number, but
// it needs a digit and the /KVM part. So "xCPU 4/KVMx" is vCPU 4, while "CPU /KVM" and "CPU 1/TCG"
// are nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, ThreadNameTest,
    ::testing::Values(ThreadNameCase{"QemuNames",
                                     {"CPU 0/KVM", "CPU 12/KVM", "IO iothread1", "IO iothread7"},
                                     {{0, 0}, {12, 1}},
                                     {{1, 2}, {7, 3}}},
                      ThreadNameCase{"ManyBlanksBeforeTheVcpuNumber", {"CPU   3/KVM"}, {{3, 0}}, {}},
                      ThreadNameCase{"MatchAnywhereInTheName", {"xCPU 4/KVMx", "xIO iothread5"}, {{4, 0}}, {{5, 1}}},
                      ThreadNameCase{"NoDigitsDoNotMatch", {"CPU /KVM", "IO iothread", "IO iothreadx"}, {}, {}},
                      ThreadNameCase{"OtherQemuThreads", {"qemu-kvm", "vnc_worker", "CPU 1/TCG", "call_rcu"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A walk of a task directory as a scan hands it on: the vCPU threads are found line by line in
// the names, the IO threads by one search of each whole name, each with its own messages.
struct TaskListCase {
    const char* name;
    TaskList tasks;
    // Only the vCPU reader's status is compared; the IO thread reader is judged by its map and its
    // log lines.
    uint32_t vcpuStatus;
    ThreadIdMap expectedVcpus;
    ThreadIdMap expectedIoThreads;
    // Errors are compared in full, warnings only by how they begin, because some go on with the
    // text of a conversion error.
    std::vector<std::string> errors;
    std::vector<std::string> warningPrefixes;
};

class TaskListTest : public ProcHelperTest, public ::testing::WithParamInterface<TaskListCase> {};

// Needed only for the paths and pids in the messages: the lists already hold the names, so no such
// process has to exist.
constexpr int kWalkedPid = 4242;

// A task whose name file could be opened; the flag is false for one that would not open.
TaskName Named(const char* tid, const char* comm) {
    return TaskName{tid, true, comm};
}

TEST_P(TaskListTest, FindsTheThreadsOfAWalkAlreadyMade) {
    const TaskListCase& c = GetParam();
    ThreadIdMap vcpus;
    ThreadIdMap ioThreads;

    // The vCPU reader runs first, so its messages come first in the expected lists.
    EXPECT_EQ(ProcHelper::GetVcpuList(kWalkedPid, c.tasks, vcpus), c.vcpuStatus);
    ProcHelper::GetIOThreads(kWalkedPid, c.tasks, ioThreads);

    EXPECT_EQ(vcpus, c.expectedVcpus);
    EXPECT_EQ(ioThreads, c.expectedIoThreads);
    EXPECT_EQ(log.Messages("ERROR"), c.errors);
    const std::vector<std::string> warnings = log.Messages("WARN");
    // The sizes must agree before the loop, which uses the position of a warning to index the
    // expected prefixes.
    ASSERT_EQ(warnings.size(), c.warningPrefixes.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].rfind(c.warningPrefixes[i], 0), 0U) << warnings[i];
    }
}

// A walk of a directory that was there, without an error unless one is given. A default TaskList{}
// stands for a directory that was missing.
TaskList Walked(std::vector<TaskName> tasks, std::error_code walkError = {}) {
    return TaskList{true, std::move(tasks), walkError};
}

// In tasks 21 and 22, "CPU 5/KVM" on a second line is found, but "CPU" and "6/KVM" split by a line
// break are not. A name file that would not open brings one warning from each reader, and the next
// thread is still read. A walk that broke off yields what it found with status 0 and one error per
// reader; only the missing directory gives status 1.
INSTANTIATE_TEST_SUITE_P(
    Walks, TaskListTest,
    ::testing::Values(
        TaskListCase{"NamesAsTheKernelWritesThem",
                     Walked({Named("11", "CPU 0/KVM\n"), Named("12", "IO iothread3\n"), Named("13", "qemu-kvm\n")}),
                     0,
                     {{0, 11}},
                     {{3, 12}},
                     {},
                     {}},
        TaskListCase{"AVcpuNameIsReadLineByLine",
                     Walked({Named("21", "x\nCPU 5/KVM\n"), Named("22", "CPU\n6/KVM\n")}),
                     0,
                     {{5, 21}},
                     {},
                     {},
                     {}},
        TaskListCase{
            "AnIoThreadNameIsSearchedWhole", Walked({Named("31", "x\nIO iothread2")}), 0, {}, {{2, 31}}, {}, {}},
        TaskListCase{"ANameFileThatWouldNotOpen",
                     Walked({TaskName{"41", false, ""}, Named("42", "CPU 1/KVM\n")}),
                     0,
                     {{1, 42}},
                     {},
                     {},
                     {"Open task comm file failed. task=/proc/4242/task/41,pid=4242",
                      "Open task comm file failed, task=/proc/4242/task/41, pid=4242"}},
        TaskListCase{"NumbersBeyondSixteenBits",
                     Walked({Named("51", "CPU 70000/KVM\n"), Named("52", "IO iothread70000\n")}),
                     0,
                     {},
                     {},
                     {},
                     {"Tid or vcpu str to uint16 failed. err: ", "ioThreadId str transform failed. err: "}},
        TaskListCase{"AWalkThatBrokeOffKeepsWhatItFound",
                     Walked({Named("61", "CPU 2/KVM\n"), Named("62", "IO iothread1\n")},
                            std::make_error_code(std::errc::no_such_file_or_directory)),
                     0,
                     {{2, 61}},
                     {{1, 62}},
                     {"Traverse dir failed. path=/proc/4242/task, err: No such file or directory",
                      "Traverse dir failed. path=/proc/4242/task, err: No such file or directory"},
                     {}},
        TaskListCase{
            "ADirectoryThatWasMissing",
            TaskList{},
            1,
            {},
            {},
            {"Pid task dir not exists or is not dir. pid=4242", "Pid task dir not exists or is not dir. pid=4242"},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcHelperTest, AScanHandsOnTheWalksOfTheProcessesItFound) {
    const std::string uuid = RandomUuid();
    StandInQemu qemu({"-uuid", uuid}, {"CPU 0/KVM", "IO iothread4"});
    Uuid2PidMap pids;
    TaskListMap tasks{{1, TaskList{}}};  // a previous scan's walk is dropped

    const VmVcpuTidMap vcpus = helper.GetVmProcList({uuid}, pids, tasks);

    // One scan fills both maps under different keys: the task lists go by pid, the vCPU threads by
    // UUID.
    ASSERT_EQ(tasks.size(), 1U);
    ASSERT_EQ(tasks.count(qemu.Pid()), 1U);
    ThreadIdMap ioThreads;
    ProcHelper::GetIOThreads(qemu.Pid(), tasks.at(qemu.Pid()), ioThreads);
    EXPECT_EQ(ioThreads, (ThreadIdMap{{4, qemu.Tid(1)}}));
    EXPECT_EQ(vcpus.at(uuid), (ThreadIdMap{{0, qemu.Tid(0)}}));
}

TEST_F(ProcHelperTest, AMissingTaskDirectoryIsAnErrorAndAddsNothing) {
    // Linux hands out no pid this large, so there is no task directory for it.
    const int pid = std::numeric_limits<int32_t>::max();
    // Filled beforehand to show that a failed read neither clears the caller's maps nor adds to
    // them.
    ThreadIdMap vcpus{{9, 99}};
    ThreadIdMap ioThreads{{9, 99}};

    EXPECT_EQ(ProcHelper::GetVcpuList(pid, vcpus), 1U);
    ProcHelper::GetIOThreads(pid, ioThreads);

    EXPECT_EQ(vcpus, (ThreadIdMap{{9, 99}}));
    EXPECT_EQ(ioThreads, (ThreadIdMap{{9, 99}}));
    EXPECT_THAT(log.Messages("ERROR"), ::testing::ElementsAre("Pid task dir not exists or is not dir. pid=2147483647",
                                                              "Pid task dir not exists or is not dir. pid=2147483647"));
}

// Lays an empty directory with only a command line over a running process's /proc entry, as
// a process looks whose task directory has vanished between the walk of /proc and its read.
class VanishedTaskDir {
public:
    VanishedTaskDir(int32_t pid, const std::string& cmdline) : dir_("/proc/" + std::to_string(pid)) {
        // The mount hides the process's real entries, its task directory included, while the
        // process runs on. It needs privileges, and a failure throws so that the case cannot go on
        // with the real directory in view.
        if (mount("none", dir_.c_str(), "tmpfs", 0, nullptr) != 0) {
            throw std::runtime_error("cannot mount over " + dir_);
        }
        // The temporary stream is flushed and closed at the end of this statement, so the command
        // line is complete before a scan can read it.
        std::ofstream(dir_ + "/cmdline") << cmdline;
    }
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds it open.
    ~VanishedTaskDir() { umount2(dir_.c_str(), MNT_DETACH); }

private:
    std::string dir_;
};

TEST_F(ProcHelperTest, AProcessWhoseTaskDirectoryVanishedIsOnlyInTheProcessMap) {
    const std::string uuid = RandomUuid();
    StandInQemu qemu({"-uuid", "placeholder"}, {"CPU 0/KVM"});
    // The UUID stands only in this overlay, so a match shows that the overlay was read. The length
    // is given because the text has zero bytes inside: 4 + 1 + 5 + 1 = 11, where a plain C string
    // would end after "qemu". Being declared after qemu, the overlay is unmounted before qemu is
    // destroyed.
    VanishedTaskDir vanished(qemu.Pid(), std::string("qemu\0-uuid\0", 11) + uuid);

    Uuid2PidMap pids;
    VmVcpuTidMap vcpus = helper.GetVmProcList({uuid}, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{{uuid, qemu.Pid()}}));
    EXPECT_TRUE(vcpus.empty());
    EXPECT_TRUE(helper.vmVcpuTidMap.empty());
    EXPECT_THAT(log.Messages("ERROR"),
                Contains("Pid task dir not exists or is not dir. pid=" + std::to_string(qemu.Pid())));
}

// A child that names itself, says so through a pipe and waits for its end; reaped at the end of
// its scope. Its start time lies between two readings of the boot clock taken around its fork.
class NamedChild {
public:
    explicit NamedChild(const char* name) {
        int ready[2];
        int stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0) {
            throw std::runtime_error("pipe failed");
        }
        uptimeBefore_ = UptimeTicks();
        pid_ = fork();
        if (pid_ == 0) {
            close(stop[1]);  // its end is the parent's closing of the pipe
            prctl(PR_SET_NAME, name);
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            (void)!read(stop[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        uptimeAfter_ = UptimeTicks();
    }
    ~NamedChild() {
        End();
        Reap();
    }
    int32_t Pid() const { return pid_; }
    uint64_t UptimeBefore() const { return uptimeBefore_; }
    uint64_t UptimeAfter() const { return uptimeAfter_; }
    // Lets it exit and waits until it has, leaving it unreaped: a zombie.
    void End() {
        if (stop_ >= 0) {
            close(stop_);
            stop_ = -1;
            siginfo_t info{};
            (void)waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        }
    }
    void Reap() {
        if (pid_ > 0) {
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -pid_;
        }
    }

private:
    // The boot clock in clock ticks, the unit of a stat file's start time.
    static uint64_t UptimeTicks() {
        double seconds = 0;
        std::ifstream("/proc/uptime") >> seconds;
        return static_cast<uint64_t>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    uint64_t uptimeBefore_ = 0;
    uint64_t uptimeAfter_ = 0;
};

// The start time is checked against the boot clock read around the fork, not against another
// parse of the same file: a reader that took a neighbouring field (the 21st is always 0, the 23rd
// the process's size) would agree with a parser that shares its mistake.
TEST(ReadStartTimeTest, IsTheStartOfARealProcessAndEndsWithIt) {
    NamedChild child("q) (x y) z");
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(child.Pid()) + "/comm"), comm);
    ASSERT_EQ(comm, "q) (x y) z");

    const ProcessStart running = ProcHelper::ReadStartTime(child.Pid());
    EXPECT_EQ(running.state, ProcessStart::State::Running);
    EXPECT_GE(running.startTime + 1, child.UptimeBefore());
    EXPECT_LE(running.startTime, child.UptimeAfter() + 1);

    child.End();
    EXPECT_EQ(ProcHelper::ReadStartTime(child.Pid()).state, ProcessStart::State::Ended);  // a zombie
    const int32_t pid = child.Pid();
    child.Reap();
    EXPECT_EQ(ProcHelper::ReadStartTime(pid).state, ProcessStart::State::Ended);  // no such file
    EXPECT_EQ(ProcHelper::ReadStartTime(0).state, ProcessStart::State::Unknown);  // no process was found
}

}  // namespace
}  // namespace orv::sched::acquire
