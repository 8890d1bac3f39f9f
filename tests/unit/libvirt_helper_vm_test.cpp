#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::UnorderedElementsAre;

VmInfo Vm(const std::string& uuid, int32_t pid) {
    VmInfo info;
    info.uuid = uuid;
    info.name = "vm-" + uuid;
    info.pid = pid;
    return info;
}

std::vector<std::pair<std::string, int32_t>> PidsOf(const VmInfoMap& vms) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& [uuid, info] : vms) {
        out.emplace_back(uuid, info.pid);
    }
    return out;
}

class VmCacheTest : public ::testing::Test {
protected:
    void SetUp() override { LibvirtHelper::UpdateCache({}); }
    void TearDown() override { LibvirtHelper::UpdateCache({}); }

    static VmInfoMap Cache() {
        VmInfoMap out;
        LibvirtHelper::GetCache(out);
        return out;
    }
};

TEST_F(VmCacheTest, AScanAddsNewMachinesKeepsKnownOnesUnchangedAndDropsVanishedOnes) {
    LibvirtHelper::AddVmInfoToCache(Vm("kept", 10));
    LibvirtHelper::AddVmInfoToCache(Vm("gone", 20));

    LibvirtHelper::UpdateCache({{"kept", Vm("kept", 11)}, {"new", Vm("new", 30)}});

    EXPECT_THAT(PidsOf(Cache()), UnorderedElementsAre(std::make_pair("kept", 10), std::make_pair("new", 30)));
}

TEST_F(VmCacheTest, AnEventReplacesTheCachedRecordAndRemovesOnlyItsOwn) {
    LibvirtHelper::UpdateCache({{"a", Vm("a", 10)}, {"b", Vm("b", 20)}});

    LibvirtHelper::AddVmInfoToCache(Vm("a", 11));
    LibvirtHelper::DelVmInfoToCache("b");
    LibvirtHelper::DelVmInfoToCache("never-cached");

    EXPECT_THAT(PidsOf(Cache()), ElementsAre(std::make_pair("a", 11)));
}

TEST_F(VmCacheTest, AnEmptyScanEmptiesTheCache) {
    LibvirtHelper::AddVmInfoToCache(Vm("a", 10));
    LibvirtHelper::UpdateCache({});
    EXPECT_THAT(Cache(), IsEmpty());
}

TEST_F(VmCacheTest, GetCacheReplacesTheCallersMapWithAnIndependentCopy) {
    LibvirtHelper::AddVmInfoToCache(Vm("a", 10));
    VmInfoMap out{{"stale", Vm("stale", 1)}};

    LibvirtHelper::GetCache(out);
    out["a"].pid = 99;

    EXPECT_THAT(PidsOf(out), ElementsAre(std::make_pair("a", 99)));
    EXPECT_THAT(PidsOf(Cache()), ElementsAre(std::make_pair("a", 10)));
}

class FlushVmPidInfoTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(FlushVmPidInfoTest, SetsTheProcessAndTheThreadsOfVcpusAndIoThreads) {
    const std::string uuid = RandomUuid();
    StandInQemu qemu({"-uuid", uuid}, {"CPU 0/KVM", "CPU 1/KVM", "IO iothread1"});
    VmInfo info = Vm(uuid, 0);
    info.vcpuMap[0].tid = 0;
    info.vcpuMap[1].tid = 0;
    info.vcpuMap[2].tid = 77;  // a vCPU without a thread in /proc ends with no thread id
    info.ioThreadMap[1].tid = 0;
    info.ioThreadMap[2].tid = 88;
    Uuid2PidMap pids;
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
    VmInfo info = Vm("absent", 0);
    info.vcpuMap[0].tid = 5;

    LibvirtHelper::FlushVmPidInfo({{"absent", {{0, 9}}}}, {{"other", 1}}, info);

    EXPECT_EQ(info.pid, 0);
    EXPECT_EQ(info.vcpuMap[0].tid, 5);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("UUID absent not found in uuid2PidMap"));
}

TEST_F(FlushVmPidInfoTest, AScanFillsEveryMachineFromOneWalk) {
    const std::string first = RandomUuid();
    const std::string second = RandomUuid();
    const std::string missing = RandomUuid();
    StandInQemu qemuA({first}, {"CPU 0/KVM"});
    StandInQemu qemuB({second}, {"CPU 0/KVM"});
    VmInfoMap vms{{first, Vm(first, 0)}, {second, Vm(second, 0)}, {missing, Vm(missing, 0)}};
    for (auto& [uuid, info] : vms) {
        info.vcpuMap[0].tid = 0;
    }

    LibvirtHelper::FlushVmsPidInfo(vms);

    EXPECT_EQ(vms[first].pid, qemuA.Pid());
    EXPECT_EQ(vms[first].vcpuMap[0].tid, qemuA.Tid(0));
    EXPECT_EQ(vms[second].pid, qemuB.Pid());
    EXPECT_EQ(vms[second].vcpuMap[0].tid, qemuB.Tid(0));
    EXPECT_EQ(vms[missing].pid, 0);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("UUID " + missing + " not found in uuid2PidMap"));
}

}  // namespace
}  // namespace orv::sched::acquire
