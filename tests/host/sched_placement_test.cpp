// Placement through the cgroup cpuset files of stand-in VMs on the reference host (node 0:
// CPUs 0-7 in clusters 0 and 1; node 1: CPUs 8-15 in clusters 2 and 3; no preferred-CPU files).
#include <sys/mount.h>

#include <thread>

#include "common/constants.h"
#include "orvd/security/orv_security_manager.h"
#include "sched_placement_support.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using common::VmDomain;
using sched::ClusterSched;
using sched::VmThreadType;
using security::OrvCapOperateType;
using security::OrvSecurityManager;

// Books slots 0-2 of cluster 2 for a domain of its own, so that the next VM of node 1 gets slot 3.
void TakeFirstThreeSlotsOfCluster2(SchedModel& sched) {
    sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
    VmDomain filler;
    ASSERT_EQ(sched.UpdateDomainInfo_(MakeVm("filler", 3, CpuRange(8, 11), 9000), used, filler), 0U);
    // The key joins uuid and node, so at() also demands that the filler landed on node 1.
    ASSERT_EQ(sched.Alloc(sched.domainMap.at("filler_1")), 0U);
}

TEST_F(PlacementTest, AffinityPinsTheSlotCpuAndLeavesThePreferredFileAlone) {
    TakeFirstThreeSlotsOfCluster2(sched);
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "8-15", {}, {}, "8-15", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(domain.numaId, 1);
    // The group id reads uuid, node, cluster, then a last number. Cluster 2 begins at CPU 8, so
    // its slot 3 is CPU 8 + 3 = 11, the value expected in the cpuset file, while the entity keeps
    // the slot number 3.
    ASSERT_EQ(sched.groupMap.at(vm.uuid + "_1_2_0").start, 3);
    // Capture begins after the setup calls, so the exact comparison below covers only the lines
    // that Assign logs.
    LogCapture log;
    EXPECT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "11");
    EXPECT_FALSE(fs::exists(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"));
    const int32_t tid = vm.vcpuTids.at(0);
    ASSERT_EQ(sched.entityMap.count(tid), 1U);
    EXPECT_EQ(sched.entityMap.at(tid).idx, 3);
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Assign successfully, uuid=" + vm.uuid + ", numaId=1"});
    ExpectModelConsistent(sched);
}

TEST_F(PlacementTest, PolicyOtherThanExactlyDynamicAffinityActsAsAffinity) {
    for (const std::string policy : {"", "dynamicaffinity", "affinity "}) {
        sched::Args::schedPolicy = policy;
        // The policy lengths 0, 15 and 9 give the three VMs the distinct names p0, p15 and p9.
        const simhost::Vm vm = simhost::StartVm({"p" + std::to_string(policy.size()), 1, "0-15", {}, {}, "", ""});
        VmDomain domain;
        domain.uuid = vm.uuid;
        // The call goes straight to SetVcpuAffinity, so the domain is built by hand with the uuid
        // that leads to the cgroup directory and the entry that maps the thread id to vCPU 0.
        domain.vcpuPidMap[vm.vcpuTids.at(0)] = 0;
        EXPECT_EQ(ClusterSched::SetVcpuAffinity(domain, vm.vcpuTids.at(0), HostMask({5})), 0U) << policy;
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "5") << policy;
        EXPECT_FALSE(fs::exists(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus")) << policy;
    }
}

// Threads are placed in ascending id order; the first one fails and the second is still placed.
TEST_F(PlacementTest, AssignGoesOnAfterAThreadThatCannotBePinned) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-7", {}, {}, "", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    // The map is keyed by thread id and holds the vCPU number as value. The lowest thread id need
    // not belong to vCPU 0, so the directory name is taken from the value.
    const auto first = domain.vcpuPidMap.begin();
    const auto second = std::next(first);
    const std::string failing = vm.cgroupDir + "/vcpu" + std::to_string(first->second) + "/cpuset.cpus";
    // Taking away the write permission would not be enough, because each write raises
    // CAP_DAC_OVERRIDE. A directory of the same name refuses to open for writing whatever the
    // privileges.
    fs::remove(failing);
    fs::create_directory(failing);  // cannot be opened as a file
    LogCapture log;
    EXPECT_EQ(sched.Assign(domain), 1U);
    // The failed thread keeps no slot: slot 0 of cluster 0 is still free when the second thread
    // comes, so that thread gets CPU 0 and not CPU 1.
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu" + std::to_string(second->second) + "/cpuset.cpus"), "0");
    EXPECT_EQ(sched.entityMap.count(second->first), 1U);
    EXPECT_EQ(sched.entityMap.count(first->first), 0U);
    // One failed open is reported at three levels in this order: the file, the thread and the
    // domain. Assign returns 1 although the second thread was placed.
    EXPECT_EQ(log.Messages("ERROR"),
              (std::vector<std::string>{"Open file failed.",
                                        "Assign failed. pid=" + std::to_string(first->first) + ", retCode=1",
                                        "Assign failed. uuid=" + vm.uuid + ", numaId=0"}));
    ExpectModelConsistent(sched);
}

TEST_F(PlacementTest, UnreadableDomainIdGivesNoCgroupPath) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    simhost::SetFault("fail:virDomainGetID");
    LogCapture log;
    fs::path path;
    EXPECT_EQ(ClusterSched::GetVmCgroupPath(vm.uuid, path), 1U);
    // Passing false lifts the fault again, so it covers just the one lookup.
    simhost::SetFault("fail:virDomainGetID", false);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Get domain id by uuid failed. uuid=" + vm.uuid});
    EXPECT_TRUE(path.empty());
}

TEST_F(PlacementTest, ThreadWithAnEntityIsNotWrittenAgain) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-7", {}, {}, "", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(sched.Assign(domain), 0U);
    // The hand-written range serves as a marker. Each thread was pinned to a single CPU, so a
    // second write would replace the marker. It survives because both threads already have an
    // entity, and the second Assign still counts as a success.
    WriteFile(vm.cgroupDir + "/vcpu0/cpuset.cpus", "0-7");
    EXPECT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "0-7");
    EXPECT_EQ(sched.entityMap.size(), 2U);
    ExpectModelConsistent(sched);
}

TEST_F(PlacementTest, DomainWithoutVcpuThreadsIsAssigned) {
    VmDomain domain;
    domain.uuid = "nothing-to-place";
    LogCapture log;
    // The domain was never stored or allocated. With an empty thread map there is nothing that
    // could fail, so the result is success, and the log shows the default node 0.
    EXPECT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Assign successfully, uuid=nothing-to-place, numaId=0"});
}

TEST_F(PlacementTest, EmulatorIsPinnedToEveryCpuOfTheVmsGroups) {
    const simhost::Vm vm = simhost::StartVm({"v1", 6, "0-15", {}, {}, "0-15", ""});
    // One VM on both nodes: cluster 0 slots 0-3 on node 0, cluster 2 slots 2-3 on node 1.
    const common::VmInfo info = VmInfoOf(vm);
    sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
    VmDomain part;
    ASSERT_EQ(sched.UpdateDomainInfo_(info, used, part), 0U);
    // The second half starts as a copy of the node 0 entry, so that uuid and threads agree. Its
    // groups are cleared because each domain may list only the groups booked under its own key.
    VmDomain second = sched.domainMap.at(vm.uuid + "_0");
    second.numaId = 1;
    second.groups.clear();
    sched.domainMap[vm.uuid + "_1"] = second;
    common::VmGroup whole{vm.uuid + "_0", vm.uuid + "_0_0_0", 0, 0, 0, 4, common::DynamicBitset(4), {}};
    // Cluster 2 begins at CPU 8, so start 2 with length 2 covers CPUs 10 and 11. Together with
    // CPUs 0-3 of the other group this gives the expected list of six CPUs.
    common::VmGroup tail{vm.uuid + "_1", vm.uuid + "_1_2_0", 2, 0, 2, 2, common::DynamicBitset(4), {}};
    for (const common::VmGroup& group : {whole, tail}) {
        // A booking lives in three places: the group map, the owning domain and the layer of its
        // cluster. All three are filled here, since the consistency check at the end compares the
        // model as a whole.
        sched.groupMap[group.id] = group;
        VmDomain& owner = sched.domainMap.at(group.domainId);
        ClusterSched::AddGroupToDomain(group, owner);
        ClusterSched::AddGroupToClusterLayer(group,
                                             sched.numaClusterMap.at(owner.numaId).at(group.clusterId).layers[0]);
    }
    std::vector<VmDomain> domains = sched.GetDomainsByUuid(vm.uuid);
    ASSERT_EQ(domains.size(), 2U);
    LogCapture log;
    sched.AssignEmulatorCpu_(domains);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1 2 3 10 11");
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Assign emulator cpu successfully, vm_uuid=" + vm.uuid});
    // The vector passed in holds copies, so the result is looked up in the scheduler's own map.
    // The one emulator process serves the whole VM and is therefore recorded in the entries of
    // both nodes.
    for (const char* key : {"_0", "_1"}) {
        EXPECT_EQ(sched.domainMap.at(vm.uuid + key).assignedPids, std::set<int32_t>{vm.pid}) << key;
    }
    ExpectModelConsistent(sched);
}

TEST_F(PlacementTest, MissingIoThreadDirectoryLeavesOnlyTheOthersRecorded) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-7", {}, {{1, "0-15"}, {2, "0-15"}}, "", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    // The ids are written in ascending order: the one that fails is the first, the other still follows.
    fs::remove_all(vm.cgroupDir + "/iothread1");
    std::vector<VmDomain> domains = sched.GetDomainsByUuid(vm.uuid);
    LogCapture log;
    sched.AssignIoThreadsCpu_(domains);
    // The two vCPUs hold slots 0 and 1 of cluster 0, so the I/O thread is confined to CPUs 0 and
    // 1, although its libvirt pinning allows 0-15.
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread2/cpuset.cpus"), "0 1");
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Open file failed."});
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Set ioThread affinity error, ioThreadId=1"});
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Assign ioThread cpu successfully, vm_uuid=" + vm.uuid});
    EXPECT_EQ(sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId)).assignedPids, std::set<int32_t>{2});
}

TEST_F(PlacementTest, DomainIdsResolveToTheirOwnScopeDirectories) {
    std::map<unsigned, simhost::Vm> byId;
    // Fifteen VMs give ids whose digits contain one another: 1 begins 10 to 15, and 5 ends 15. A
    // lookup that compared only part of the number could return the directory of another VM.
    for (int i = 1; i <= 15; ++i) {
        const simhost::Vm vm = simhost::StartVm({"vm" + std::to_string(i), 1, "0-15", {}, {}, "", ""});
        byId[vm.id] = vm;
    }
    ASSERT_EQ(byId.count(5), 1U);
    ASSERT_EQ(byId.count(15), 1U);
    for (unsigned id : {1U, 5U, 15U}) {
        fs::path path;
        ASSERT_EQ(ClusterSched::GetVmCgroupPath(byId.at(id).uuid, path), 0U) << id;
        EXPECT_EQ(path, fs::path(byId.at(id).cgroupDir)) << id;
    }
}

// libvirt counts domain ids up from its start: after 65535 VMs the id needs more than 16 bits.
TEST_F(PlacementTest, DomainIdAbove65535IsPlacedInItsOwnScope) {
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, and the lookup would search for a
    // scope that does not belong to this VM.
    simhost::SetNextDomainId(70000);
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    ASSERT_EQ(vm.id, 70000U);
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    EXPECT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "0");
    fs::path path;
    ASSERT_EQ(ClusterSched::GetVmCgroupPath(vm.uuid, path), 0U);
    EXPECT_EQ(path, fs::path(vm.cgroupDir));
}

TEST_F(PlacementTest, TextBeforeTheScopeNameIsNotPartOfThePath) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-15", {}, {}, "", ""});
    // The VM's cgroup directory is the libvirt directory inside its scope, so the parent is the
    // scope itself.
    const fs::path scope = fs::path(vm.cgroupDir).parent_path();
    fs::rename(scope, scope.parent_path() / ("x-" + scope.filename().string()));
    fs::path path;
    ASSERT_EQ(ClusterSched::GetVmCgroupPath(vm.uuid, path), 0U);
    // The result is put together from the scope name onwards, without the added prefix. It
    // therefore equals the path from before the rename, not the directory now on disk.
    EXPECT_EQ(path, scope / "libvirt");
}

TEST_F(PlacementTest, VmWithoutScopeDirectoryHasNoCgroupPath) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-15", {}, {}, "", ""});
    fs::remove_all(fs::path(vm.cgroupDir).parent_path());
    LogCapture log;
    fs::path path;
    EXPECT_EQ(ClusterSched::GetVmCgroupPath(vm.uuid, path), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Domain cgroup path is not exist. uuid=" + vm.uuid});
}

// Lookups of one operation share a listing of the machine directory: a VM's scope that goes, or
// a VM started again under a new id and scope, is seen as it is at each lookup.
TEST_F(PlacementTest, SharedListingFollowsScopesThatGoAndCome) {
    const simhost::Vm kept = simhost::StartVm({"kept", 1, "0-15", {}, {}, "", ""});
    const simhost::Vm gone = simhost::StartVm({"gone", 1, "0-15", {}, {}, "", ""});
    const simhost::Vm again = simhost::StartVm({"again", 1, "0-15", {}, {}, "", ""});
    // The listing is shared for as long as this object lives, here until the end of the test, so
    // the lookups before and after the changes all fall within it.
    const ClusterSched::CgroupLookupScope lookups;
    for (const simhost::Vm* vm : {&kept, &gone, &again}) {
        fs::path path;
        ASSERT_EQ(ClusterSched::GetVmCgroupPath(vm->uuid, path), 0U) << vm->name;
        EXPECT_EQ(path, fs::path(vm->cgroupDir)) << vm->name;
    }
    fs::remove_all(fs::path(gone.cgroupDir).parent_path());
    simhost::StopVm("again");
    // The last field hands over the old uuid, so the same VM comes back under a new id. A path
    // remembered by uuid would now point to the removed scope.
    const simhost::Vm restarted = simhost::StartVm({"again", 1, "0-15", {}, {}, "", again.uuid});
    ASSERT_NE(restarted.id, again.id);
    ASSERT_FALSE(fs::exists(again.cgroupDir));
    LogCapture log;
    fs::path path;
    ASSERT_EQ(ClusterSched::GetVmCgroupPath(restarted.uuid, path), 0U);
    EXPECT_EQ(path, fs::path(restarted.cgroupDir));
    EXPECT_EQ(ClusterSched::GetVmCgroupPath(gone.uuid, path), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Domain cgroup path is not exist. uuid=" + gone.uuid});
    // Asked last, after a failed lookup, to show that a vanished scope does not disturb the result
    // for a VM that stayed.
    ASSERT_EQ(ClusterSched::GetVmCgroupPath(kept.uuid, path), 0U);
    EXPECT_EQ(path, fs::path(kept.cgroupDir));
}

TEST_F(PlacementTest, UnknownVmHasNoCgroupPath) {
    LogCapture log;
    fs::path path;
    EXPECT_EQ(ClusterSched::GetVmCgroupPath("00000000-0000-0000-0000-000000000000", path), 1U);
    const std::vector<std::string> errors = log.Messages("ERROR");
    // Only the last two lines are compared, so further errors may be logged ahead of them. The
    // size check must be fatal, because the index below would otherwise run out of range.
    ASSERT_GE(errors.size(), 2U);
    EXPECT_EQ(errors[errors.size() - 2],
              "Get domain connect by uuid failed. uuid=00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(errors.back(), "Domains ptr is already empty.");
}

TEST_F(PlacementTest, MissingMachineSliceFailsEveryPinWithoutOpeningAFile) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    const fs::path slice = common::MACHINE_CGROUP_PATH;
    fs::rename(slice, slice.parent_path() / "machine.slice.gone");
    LogCapture log;
    EXPECT_EQ(ClusterSched::SetVcpuAffinity(domain, vm.vcpuTids.at(0), HostMask({0})), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Machine cgroup path is not exist. uuid=" + vm.uuid});
    EXPECT_EQ(sched.Assign(domain), 1U);
    EXPECT_TRUE(sched.entityMap.empty());
    // The slice is still absent after both calls, so neither of them created it on the way to a
    // cpuset file.
    EXPECT_FALSE(fs::exists(slice));
}

TEST_F(PlacementTest, InvalidThreadTypeOpensNothing) {
    LogCapture log;
    const fs::path dir = "/tmp/orv-sched-invalid-type";
    // The value 4 stands for no accepted thread type. The single error line shows that the type is
    // rejected before any open is tried, since a failed open would log a line of its own.
    EXPECT_EQ(ClusterSched::SetVmCpuset(dir, static_cast<VmThreadType>(4), HostMask({1}), 0), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Invalid vm thread type."});
    EXPECT_FALSE(fs::exists(dir));
}

// Every write to /dev/full fails as a full device does, so the text never reaches its file.
class RefusedWrite : public PlacementTest {
protected:
    void BindDevFullOver(const std::string& file) {
        // The file must already exist to serve as mount target. Opening it still succeeds, and the
        // error comes only when buffered text is flushed, so a writer has to check the stream
        // after writing, not just after opening.
        ASSERT_EQ(mount("/dev/full", file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;
        bound.push_back(file);
    }
    void TearDown() override {
        // The mounts go first, while the fixture is still intact. GoogleTest runs TearDown after a
        // fatal failure too, so a test that stops early leaves no mount behind.
        for (const std::string& file : bound) {
            (void)umount(file.c_str());
        }
        PlacementTest::TearDown();
    }
    std::vector<std::string> bound;
};

TEST_F(RefusedWrite, IsAFailureAndBooksNoEntity) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    const std::string file = vm.cgroupDir + "/vcpu0/cpuset.cpus";
    BindDevFullOver(file);
    LogCapture log;
    EXPECT_EQ(ClusterSched::SetVmCpuset(vm.cgroupDir, VmThreadType::VCPU, HostMask({0}), 0), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Set vm cpuset failed. path=" + file});
    EXPECT_EQ(sched.Assign(domain), 1U);
    EXPECT_TRUE(sched.entityMap.empty());
    for (const auto& [id, group] : sched.groupMap) {
        EXPECT_TRUE(group.usedBitmap.none()) << id;
        EXPECT_TRUE(group.entityPids.empty()) << id;
    }
    const std::vector<std::string> errors = log.Messages("ERROR");
    // The capture spans both calls: the direct write logs one error, and Assign adds three, for
    // the file, the thread and the domain. Indexes 2 and 3 are therefore the last two lines from
    // Assign.
    ASSERT_EQ(errors.size(), 4U);
    EXPECT_EQ(errors[2], "Assign failed. pid=" + std::to_string(vm.vcpuTids.at(0)) + ", retCode=1");
    EXPECT_EQ(errors[3], "Assign failed. uuid=" + vm.uuid + ", numaId=0");
}

TEST_F(RefusedWrite, OfTheEmulatorRecordsNothing) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    ChooseAndAlloc(VmInfoOf(vm));
    BindDevFullOver(vm.cgroupDir + "/emulator/cpuset.cpus");
    std::vector<VmDomain> domains = sched.GetDomainsByUuid(vm.uuid);
    LogCapture log;
    sched.AssignEmulatorCpu_(domains);
    EXPECT_EQ(log.Messages("ERROR").back(), "Assign emulator cpu failed, vm_uuid=" + vm.uuid);
    // The domains are fetched again, because the earlier vector was copied before the attempt and
    // could not show what the scheduler recorded.
    EXPECT_TRUE(sched.GetDomainsByUuid(vm.uuid).front().assignedPids.empty());
}

bool EffectiveHasDacOverride() {
    // Pid 0 in the header means the calling thread. Version 3 splits each set into two 32-bit
    // words, and CAP_DAC_OVERRIDE is number 1, so it is found in the first word under the mask 1
    // << 1 = 2.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    EXPECT_EQ(OrvSecurityManager::GetCap(&header, data), 0);
    return (data[0].effective & (1U << CAP_DAC_OVERRIDE)) != 0;
}

// A cpuset file that its mode keeps read-only opens only with CAP_DAC_OVERRIDE: each write raises
// it for itself, and the thread holds it no longer once the write has returned, whatever the outcome.
TEST_F(RefusedWrite, CapabilityIsRaisedForEachWriteAndDroppedOnEveryPath) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-7", {}, {}, "", ""});
    const std::string readOnly = vm.cgroupDir + "/vcpu0/cpuset.cpus";
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    BindDevFullOver(vm.cgroupDir + "/vcpu1/cpuset.cpus");
    const std::vector<uint32_t> dacOverride{CAP_DAC_OVERRIDE};
    // Only the effective set loses the capability. It stays permitted, which is what lets each
    // write raise it again.
    ASSERT_EQ(OrvSecurityManager::ModifyEffectiveCapabilities(dacOverride, OrvCapOperateType::CAP_DELETE), 0U);
    ASSERT_FALSE(std::ofstream(readOnly, std::ios::app).is_open()) << "the mode alone must keep the file shut";
    struct WritePath {
        const char* name;
        int vcpu;
        uint32_t status;
    };
    // The three cases leave the write at different points: after success, after an open whose text
    // is refused by /dev/full, and at an open that fails because the VM has no vcpu7 directory.
    for (const WritePath& path : {WritePath{"written", 0, 0U}, WritePath{"refused by the file", 1, 1U},
                                  WritePath{"no such thread directory", 7, 1U}}) {
        EXPECT_EQ(ClusterSched::SetVmCpuset(vm.cgroupDir, VmThreadType::VCPU, HostMask({3}), path.vcpu), path.status)
            << path.name;
        EXPECT_FALSE(EffectiveHasDacOverride()) << path.name;
    }
    EXPECT_EQ(ReadFile(readOnly), "3");
}

// A thread whose permitted set lacks the capability cannot raise it and opens nothing.
TEST_F(PlacementTest, WriteWithoutPermittedCapabilityOpensNothing) {
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    const std::string file = vm.cgroupDir + "/vcpu0/cpuset.cpus";
    const std::string before = ReadFile(file);
    LogCapture log;
    // Starts as the success value, so if an assertion ends the thread early, the check for 1 fails
    // instead of passing unnoticed.
    uint32_t status = 0;
    // Capability sets belong to one thread: the reduced set ends with it.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(OrvSecurityManager::GetCap(&header, data), 0);
        // The bit must leave both sets: the kernel rejects an effective capability that is not
        // permitted, and while it stayed permitted the write could simply raise it again.
        data[0].permitted &= ~(1U << CAP_DAC_OVERRIDE);
        data[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
        ASSERT_EQ(OrvSecurityManager::SetCap(&header, data), 0);
        status = ClusterSched::SetVmCpuset(vm.cgroupDir, VmThreadType::VCPU, HostMask({3}), 0);
    }).join();
    EXPECT_EQ(status, 1U);
    EXPECT_EQ(log.Messages("ERROR").back(), "Add capabilities failed.");
    EXPECT_EQ(ReadFile(file), before);
}

TEST_F(PlacementTest, RecoverWritesTheLibvirtPinningBackAndEmptiesPreferredFiles) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-3", {}, {{1, "4-7"}}, "8-11", ""});
    for (const char* file :
         {"/vcpu0/cpuset.cpus", "/vcpu1/cpuset.cpus", "/iothread1/cpuset.cpus", "/emulator/cpuset.cpus"}) {
        // CPU 15 lies outside each pinning of this VM (0-3, 4-7 and 8-11), so a file that was not
        // restored is recognised at once.
        WriteFile(vm.cgroupDir + file, "15");
    }
    WriteFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus", "2");
    LogCapture log;
    ClusterSched::RecoverVmVcpu_({{vm.uuid, VmInfoOf(vm)}});
    // The libvirt range 0-3 comes back as single CPU numbers separated by spaces, the form in
    // which cpuset files are written here.
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "0 1 2 3");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu1/cpuset.cpus"), "0 1 2 3");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"), "");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), "4 5 6 7");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "8 9 10 11");
    EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{"Start recover vm affinity setting.",
                                                              "Success to recover vm affinity setting."}));
}

TEST_F(PlacementTest, RecoverSkipsAVmWithoutCgroupDirectoryAndRestoresTheOthers) {
    const simhost::Vm first = simhost::StartVm({"first", 1, "0-3", {}, {}, "0-3", ""});
    const simhost::Vm second = simhost::StartVm({"second", 1, "4-7", {}, {}, "4-7", ""});
    const common::VmInfoMap vms{{first.uuid, VmInfoOf(first)}, {second.uuid, VmInfoOf(second)}};
    // The VM visited first loses its directory, so the restore must go on past it.
    const bool firstGoes = vms.begin()->first == first.uuid;
    const simhost::Vm& gone = firstGoes ? first : second;
    const simhost::Vm& kept = firstGoes ? second : first;
    fs::remove_all(fs::path(gone.cgroupDir).parent_path());
    WriteFile(kept.cgroupDir + "/vcpu0/cpuset.cpus", "15");
    LogCapture log;
    sched.RecoverVmVcpu(vms);
    EXPECT_EQ(ReadFile(kept.cgroupDir + "/vcpu0/cpuset.cpus"), firstGoes ? "4 5 6 7" : "0 1 2 3");
    EXPECT_EQ(log.Messages("WARN"),
              (std::vector<std::string>{"Get vm cgroup path failed.",
                                        "Recover found no cgroup directory for 1 vm(s): libvirt's pinning was not "
                                        "written back to them."}));
}

}  // namespace
}  // namespace orv::test
