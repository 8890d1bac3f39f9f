#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/vm_info.h"
#include "log_capture.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "vm_stand_in.h"

namespace orv::sched::acquire {
namespace {

using orv::common::VmInfo;
using orv::common::VmInfoMap;
using orv::test::LogCapture;
using orv::test::RandomUuid;
using orv::test::StandInQemu;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The vCPU and IO thread maps start empty; each test adds the entries whose thread ids it wants to
// follow.
VmInfo Vm(const std::string& uuid) {
    VmInfo info;
    info.uuid = uuid;
    return info;
}

class FlushVmPidInfoTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(FlushVmPidInfoTest, SetsTheProcessAndTheThreadsOfVcpusAndIoThreads) {
    const std::string uuid = RandomUuid();
    // Tid(n) follows the order of these names: 0 and 1 are the vCPU threads and 2 is the IO
    // thread.
    StandInQemu qemu({"-uuid", uuid}, {"CPU 0/KVM", "CPU 1/KVM", "IO iothread1"});
    VmInfo info = Vm(uuid);
    info.vcpuMap[0].tid = 0;
    info.vcpuMap[1].tid = 0;
    info.vcpuMap[2].tid = 77;  // a vCPU without a thread in /proc ends with no thread id
    info.ioThreadMap[1].tid = 0;
    // No thread called iothread2 exists, so the old id 88 must be cleared to 0 and not kept.
    info.ioThreadMap[2].tid = 88;
    Uuid2PidMap pids;
    // Fills pids as well as returning the vCPU threads, so it has to run before the flush that
    // uses both.
    const VmVcpuTidMap vcpuTids = ProcHelper::GetInstance().GetVmProcList({uuid}, pids);

    LibvirtHelper::FlushVmPidInfo(vcpuTids, pids, info);

    EXPECT_EQ(info.pid, qemu.Pid());
    EXPECT_EQ(info.vcpuMap[0].tid, qemu.Tid(0));
    EXPECT_EQ(info.vcpuMap[1].tid, qemu.Tid(1));
    EXPECT_EQ(info.vcpuMap[2].tid, 0);
    EXPECT_EQ(info.ioThreadMap[1].tid, qemu.Tid(2));
    EXPECT_EQ(info.ioThreadMap[2].tid, 0);
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

TEST_F(FlushVmPidInfoTest, AMachineWithoutProcessIsReportedAndLeftUnchanged) {
    VmInfo info = Vm("absent");
    info.vcpuMap[0].tid = 5;

    // The thread map does offer id 9 for this machine, but the pid map knows only another one. The
    // missing pid decides: the old thread id 5 stays and 9 is not used.
    LibvirtHelper::FlushVmPidInfo({{"absent", {{0, 9}}}}, {{"other", 1}}, info);

    EXPECT_EQ(info.pid, 0);
    EXPECT_EQ(info.vcpuMap[0].tid, 5);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("UUID absent not found in uuid2PidMap"));
}

TEST_F(FlushVmPidInfoTest, TheIoThreadsComeFromTheScansOwnWalkWhereItHasOne) {
    const int32_t pid = std::numeric_limits<int32_t>::max();  // no such process to walk
    // Offers thread 99 under the IO thread's name, with the trailing newline that /proc puts after
    // a thread name. As the pid cannot be walked, 99 can come only from this list.
    const TaskListMap tasks{{pid, TaskList{true, {TaskName{"99", true, "IO iothread1\n"}}, {}}}};
    VmInfo walked = Vm("vm");
    walked.ioThreadMap[1].tid = 0;
    // Copied before the first flush, so both calls start from the same state and differ only in
    // whether they are given the task list.
    VmInfo unwalked = walked;

    LibvirtHelper::FlushVmPidInfo({}, {{"vm", pid}}, walked, &tasks);
    EXPECT_EQ(walked.ioThreadMap[1].tid, 99);
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());

    // Without a task list the flush turns to /proc itself, finds no directory for this pid, logs
    // that and leaves the IO thread id at 0.
    LibvirtHelper::FlushVmPidInfo({}, {{"vm", pid}}, unwalked, nullptr);
    EXPECT_EQ(unwalked.ioThreadMap[1].tid, 0);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Pid task dir not exists or is not dir. pid=2147483647"));
}

TEST_F(FlushVmPidInfoTest, AScanFillsEveryMachineFromOneWalk) {
    const std::string first = RandomUuid();
    const std::string second = RandomUuid();
    const std::string missing = RandomUuid();
    StandInQemu qemuA({first}, {"CPU 0/KVM", "IO iothread1"});
    StandInQemu qemuB({second}, {"CPU 0/KVM"});
    // One machine has both kinds of thread, one lacks the IO thread and one has no process at all.
    // The last must not keep the other two from being filled.
    VmInfoMap vms{{first, Vm(first)}, {second, Vm(second)}, {missing, Vm(missing)}};
    for (auto& [uuid, info] : vms) {
        info.vcpuMap[0].tid = 0;
        info.ioThreadMap[1].tid = 0;
    }

    LibvirtHelper::FlushVmsPidInfo(vms);

    EXPECT_EQ(vms[first].pid, qemuA.Pid());
    EXPECT_EQ(vms[first].vcpuMap[0].tid, qemuA.Tid(0));
    EXPECT_EQ(vms[first].ioThreadMap[1].tid, qemuA.Tid(1));
    EXPECT_EQ(vms[second].pid, qemuB.Pid());
    EXPECT_EQ(vms[second].vcpuMap[0].tid, qemuB.Tid(0));
    // An IO thread that is not found ends as 0 without an error; the single line expected below
    // belongs to the machine without a process.
    EXPECT_EQ(vms[second].ioThreadMap[1].tid, 0);
    EXPECT_EQ(vms[missing].pid, 0);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("UUID " + missing + " not found in uuid2PidMap"));
}

}  // namespace
}  // namespace orv::sched::acquire
