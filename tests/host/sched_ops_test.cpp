// The scheduler's public operations on the reference host (node 0: clusters 0 = CPUs 0-3 and
// 1 = 4-7; node 1: clusters 2 = 8-11 and 3 = 12-15), judged by the cpuset files of stand-in VMs.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/vm_affinity.h"
#include "sched_compaction_support.h"

namespace orv::test {
namespace {

using common::VmAffinityMap;
using common::VmDomain;
using sched::acquire::LibvirtHelper;

// CPUs of every group of a VM in the model, as the cpuset text gives them.
std::string GroupCpus(SchedModel& sched, const std::string& uuid) {
    return common::Bitset::GetCpuSetFromDynamicBitset(sched.GetDomainCpuMask(sched.GetDomainsByUuid(uuid)));
}

// A fixture type of its own, from which ReSchedVmScopes and TwoNodeVm derive to share the same
// set-up.
class OpsTest : public CompactionTest {};

TEST_F(OpsTest, VmThatFitsNoNodeIsRefusedAndNothingIsStored) {
    // Nine vCPUs are one more than a node's eight CPUs. The allowed set 0-15 would be large
    // enough, but a new VM is not split over two nodes.
    const simhost::Vm vm = simhost::StartVm({"big", 9, "0-15", {}, {}, "0-15", ""});
    const std::string before = VcpuFile(vm, 0);
    LogCapture log;
    EXPECT_EQ(sched.AddDomainInfo(VmInfoOf(vm)), 1U);
    EXPECT_TRUE(sched.domainMap.empty());
    EXPECT_TRUE(sched.groupMap.empty());
    // The refused VM keeps the pinning it was started with.
    EXPECT_EQ(VcpuFile(vm, 0), before);
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"No suitable numa for vm. uuid=" + vm.uuid});
    ExpectModelConsistent(sched);
}

// A refused vCPU write still counts as added; the next five-second pass places the rest.
TEST_F(OpsTest, VmWhoseCgroupWriteFailsIsAddedAndPlacedByTheNextPass) {
    const simhost::Vm vm = simhost::StartVm({"web", 2, "0-7", {}, {{1, "0-7"}}, "0-7", ""});
    RefuseWrites(vm.cgroupDir + "/vcpu1/cpuset.cpus");
    EXPECT_EQ(sched.AddDomainInfo(VmInfoOf(vm)), 0U);
    const VmDomain& stored = sched.domainMap.at(vm.uuid + "_0");
    EXPECT_FALSE(stored.isAssigned);
    EXPECT_EQ(stored.groups, std::set<std::string>{vm.uuid + "_0_0_0"});
    EXPECT_EQ(VcpuFile(vm, 0), "0");
    // The emulator and the IO thread get the CPUs of the whole group, slots 0 and 1, although vCPU
    // 1 could not be written. AddDomainInfo does not hold them back when a vCPU fails.
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), "0 1");
    RestoreWrites();
    EXPECT_EQ(sched.UpdateDomainInfosAndSched(), 0U);
    EXPECT_TRUE(sched.domainMap.at(vm.uuid + "_0").isAssigned);
    EXPECT_EQ(VcpuFile(vm, 0), "0");
    EXPECT_EQ(VcpuFile(vm, 1), "1");
    // Still one group: the second attempt does not book further slots on top of the first booking.
    EXPECT_EQ(sched.groupMap.size(), 1U);
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, TwoVmsPlacedInOnePassPinTheirEmulatorsToTheirOwnGroups) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 3, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    // Neither VM was added beforehand, so the pass has to find both by its own scan, place them
    // and pin their other threads.
    EXPECT_EQ(sched.UpdateDomainInfosAndSched(), 0U);
    const std::string cpusA = GroupCpus(sched, a.uuid);
    const std::string cpusB = GroupCpus(sched, b.uuid);
    ASSERT_FALSE(cpusA.empty());
    ASSERT_FALSE(cpusB.empty());
    // With different CPUs for the two VMs, the checks below would notice a mask carried over from
    // one VM to the next within the pass.
    EXPECT_NE(cpusA, cpusB);
    EXPECT_EQ(ReadFile(a.cgroupDir + "/emulator/cpuset.cpus"), cpusA);
    EXPECT_EQ(ReadFile(b.cgroupDir + "/emulator/cpuset.cpus"), cpusB);
    EXPECT_EQ(ReadFile(a.cgroupDir + "/iothread1/cpuset.cpus"), cpusA);
    EXPECT_EQ(ReadFile(b.cgroupDir + "/iothread1/cpuset.cpus"), cpusB);
    for (const simhost::Vm* vm : {&a, &b}) {
        for (const VmDomain& domain : sched.GetDomainsByUuid(vm->uuid)) {
            EXPECT_TRUE(domain.isAssigned) << vm->name;
            EXPECT_EQ(domain.tgid, vm->pid) << vm->name;
            // assignedPids records the threads pinned besides the vCPUs: the emulator by the VM's
            // process id, and the IO thread by its libvirt number, here 1, not by a thread id.
            EXPECT_EQ(domain.assignedPids, (std::set<int32_t>{vm->pid, 1})) << vm->name;
        }
    }
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, StoppedVmFreesItsSlotsAndTheFollowingPassMovesAnotherIn) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-7", {}, {}, "0-7", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-7", {}, {}, "0-7", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(a)), 0U);
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(b)), 0U);
    // VM a holds slots 0-1 of cluster 0, so b's group begins at slot 2 of the same cluster.
    ASSERT_EQ(sched.groupMap.at(b.uuid + "_0_0_0").start, 2);
    ASSERT_EQ(VcpuFile(b, 0), "2");
    LogCapture log;
    // Deleting also runs a compaction pass. With slots 0-1 free, b's group slides from start 2 to
    // start 0; it keeps its id, and its vCPU and emulator files are written for the new CPUs.
    sched.DelDomainInfo(a.uuid);
    EXPECT_TRUE(sched.GetDomainsByUuid(a.uuid).empty());
    EXPECT_EQ(sched.groupMap.count(a.uuid + "_0_0_0"), 0U);
    EXPECT_EQ(sched.groupMap.at(b.uuid + "_0_0_0").start, 0);
    EXPECT_EQ(VcpuFile(b, 0), "0");
    EXPECT_EQ(VcpuFile(b, 1), "1");
    EXPECT_EQ(ReadFile(b.cgroupDir + "/emulator/cpuset.cpus"), "0 1");
    const std::vector<std::string> info = log.Messages("INFO");
    ASSERT_FALSE(info.empty());
    // Just the first message is fixed, since the compaction that follows may log more.
    EXPECT_EQ(info.front(), "Delete domain info.");
    ExpectModelConsistent(sched);
}

// a stopped unseen and runs again under its UUID: its start event places it as a new VM, the
// domains of its ended process released first.
TEST_F(OpsTest, VmStartedAgainUnderItsUuidIsPlacedAnew) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-7", {}, {}, "0-7", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-7", {}, {}, "0-7", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(a)), 0U);
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(b)), 0U);
    simhost::StopVm("a", simhost::StopHow::Vanished);
    const simhost::Vm again = simhost::StartVm({"a", 2, "0-7", {}, {}, "0-7", a.uuid});
    LogCapture log;
    EXPECT_EQ(sched.AddDomainInfo(VmInfoOf(again)), 0U);

    const VmDomain& domain = sched.domainMap.at(a.uuid + "_0");
    EXPECT_EQ(domain.tgid, again.pid);
    EXPECT_TRUE(domain.isAssigned);
    EXPECT_EQ(domain.vcpuPidMap, (std::map<int32_t, uint16_t>{{again.vcpuTids.at(0), 0}, {again.vcpuTids.at(1), 1}}));
    EXPECT_EQ(VcpuFile(again, 0), "0");
    EXPECT_EQ(VcpuFile(again, 1), "1");
    EXPECT_EQ(sched.entityMap.count(a.vcpuTids.at(0)), 0U);
    const std::vector<std::string> infos = log.Messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Release vm whose qemu process is gone. uuid=" + a.uuid), 1);
    ExpectModelConsistent(sched);
}

// A record of another process than the domain's proves nothing while the domain's own process runs:
// a scan that began before a start event placed a VM's new process carries the old one.
TEST_F(OpsTest, OlderRecordOfAVmWhoseDomainRunsLeavesTheDomainAlone) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-7", {}, {}, "0-7", ""});
    const common::VmInfo older = VmInfoOf(a);
    simhost::StopVm("a", simhost::StopHow::Vanished);
    const simhost::Vm again = simhost::StartVm({"a", 2, "0-7", {}, {}, "0-7", a.uuid});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(again)), 0U);
    const std::set<std::string> groups = sched.domainMap.at(a.uuid + "_0").groups;
    LogCapture log;
    sched.UpdateDomainInfos_({{a.uuid, older}});

    const VmDomain& domain = sched.domainMap.at(a.uuid + "_0");
    EXPECT_EQ(domain.tgid, again.pid);
    EXPECT_EQ(domain.groups, groups);
    EXPECT_TRUE(domain.isAssigned);
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{});
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, StopOfAnUnknownVmOnlyCompacts) {
    sched.DelDomainInfo("no-such-vm");
    // An unknown uuid is not an error and does not cut the call short: the counter shows that the
    // pass ran once.
    EXPECT_EQ(sched.compactionCount, 1);
    EXPECT_TRUE(sched.domainMap.empty());
}

// One call of ReSchedVm: the scope passed in, the status expected back and the names of the VMs
// whose files must be written again. Status 14 means that the scope matched no VM.
struct ScopeCase {
    const char* name;
    std::string scope;  // <db> stands for the UUID of db
    uint32_t status;
    std::set<std::string> replaced;
};

// Lower-case all is the keyword, while ALL is matched as a name, which is why one of the test's
// VMs is called ALL. The table must stay above INSTANTIATE_TEST_SUITE_P, which reads it during
// static initialisation; objects in one source file are initialised from top to bottom.
const std::vector<ScopeCase> SCOPES{
    {"AllSelectsEveryVm", "all", 0, {"web", "ALL", "db"}},
    {"NameSelectsThatVm", "web", 0, {"web"}},
    {"UuidSelectsThatVm", "<db>", 0, {"db"}},
    {"UpperCaseAllIsOnlyAName", "ALL", 0, {"ALL"}},
    {"ScopeThatMatchesNothing", "nobody", 14, {}},
};

// OpsTest takes no parameter of its own, so WithParamInterface is added here to give the test
// GetParam.
class ReSchedVmScopes : public OpsTest, public ::testing::WithParamInterface<ScopeCase> {};

// A re-placed VM has its vCPU, emulator and IO-thread files written again; the others keep theirs.
TEST_P(ReSchedVmScopes, ReplacesExactlyTheSelectedVms) {
    const ScopeCase& c = GetParam();
    std::map<std::string, simhost::Vm> vms;
    for (const char* name : {"web", "ALL", "db"}) {
        vms[name] = simhost::StartVm({name, 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
        ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(vms[name])), 0U) << name;
    }
    const char* const files[] = {"/vcpu0/cpuset.cpus", "/vcpu1/cpuset.cpus", "/emulator/cpuset.cpus",
                                 "/iothread1/cpuset.cpus"};
    for (const auto& [name, vm] : vms) {
        for (const char* file : files) {
            // The marker goes in after the VMs have been placed, so any later write shows. VMs
            // that are not selected must keep it even through the compaction pass that ReSchedVm
            // runs.
            WriteFile(vm.cgroupDir + file, "stale");
        }
    }
    // A UUID is known once its VM has started, too late for the static table, so the placeholder
    // is filled in here.
    std::string scope = c.scope == "<db>" ? vms.at("db").uuid : c.scope;
    LogCapture log;
    EXPECT_EQ(sched.ReSchedVm(scope), c.status);
    for (const auto& [name, vm] : vms) {
        const bool replaced = c.replaced.count(name) != 0;
        for (const char* file : files) {
            // Comparing two booleans checks both directions: a selected VM's file must have
            // changed, and another VM's file must still read stale.
            EXPECT_EQ(ReadFile(vm.cgroupDir + file) != "stale", replaced) << name << file;
        }
        // For a VM that was not selected the emulator file still holds the marker, which differs
        // from any CPU list, so this must come out false.
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus") == GroupCpus(sched, vm.uuid), replaced) << name;
        for (const VmDomain& domain : sched.GetDomainsByUuid(vm.uuid)) {
            EXPECT_TRUE(domain.isAssigned) << name;
            EXPECT_EQ(domain.assignedPids, (std::set<int32_t>{vm.pid, 1})) << name;
        }
    }
    const std::vector<std::string> errors = log.Messages("ERROR");
    if (c.status == 14) {
        EXPECT_EQ(errors, std::vector<std::string>{"The virtual machine that needs to be reallocated does not exist."});
        EXPECT_EQ(sched.compactionCount, 0) << "nothing matched: no pass";
    } else {
        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(sched.compactionCount, 1);
    }
    ExpectModelConsistent(sched);
}

// The name field becomes the last part of the test's name. GoogleTest needs these to be unique and
// free of spaces and punctuation, so new rows must follow that.
INSTANTIATE_TEST_SUITE_P(Scopes, ReSchedVmScopes, ::testing::ValuesIn(SCOPES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpsTest, ReSchedVmOfAnEmptyModelMatchesNothing) {
    // Even the keyword all gives 14 when there is no domain to select.
    EXPECT_EQ(sched.ReSchedVm("all"), 14U);
}

// A VM keeps its node, so its parts on two nodes are built by hand: vCPUs 0-1 on node 0, 2-3 on node 1.
class TwoNodeVm : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        vm = simhost::StartVm({"wide", 4, "0-15", {}, {}, "0-15", ""});
        for (uint16_t node : {0, 1}) {
            VmDomain& part = StoreDomain(vm, node);
            // Each part must look unplaced before Alloc and Assign run on it.
            part.isAssigned = false;
            part.assignedPids.clear();
            for (int v = 0; v < 4; ++v) {
                // Each part starts with all four vCPUs and loses those of the other node. Integer
                // division gives the owner: v / 2 is 0 for vCPUs 0 and 1, and 1 for vCPUs 2 and 3.
                if (v / 2 != node) {
                    part.vcpuPidMap.erase(vm.vcpuTids.at(v));
                }
            }
            // Alloc has to come first, as it books the groups whose slots Assign hands to the
            // threads. The flag is set once both have succeeded.
            ASSERT_EQ(sched.Alloc(part), 0U);
            ASSERT_EQ(sched.Assign(part), 0U);
            part.isAssigned = true;
        }
    }
    simhost::Vm vm;
};

TEST_F(TwoNodeVm, QueryGivesOneVmWithBothParts) {
    VmAffinityMap out;
    sched.GetAffinityInfo("wide", out);
    ASSERT_EQ(out.size(), 1U);
    // The query went by name, but the result is keyed by uuid.
    const common::VmAffinity& affinity = out.at(vm.uuid);
    EXPECT_EQ(affinity.name, "wide");
    EXPECT_EQ(affinity.tgid, vm.pid);
    ASSERT_EQ(affinity.domainAffinityMap.size(), 2U);
    const common::VmDomainAffinity& node0 = affinity.domainAffinityMap.at(0);
    const common::VmDomainAffinity& node1 = affinity.domainAffinityMap.at(1);
    ASSERT_EQ(node0.groups.size(), 1U);
    EXPECT_EQ(node0.groups[0].id, vm.uuid + "_0_0_0");
    ASSERT_EQ(node1.groups.size(), 1U);
    EXPECT_EQ(node1.groups[0].id, vm.uuid + "_1_2_0");
    EXPECT_EQ(node0.vcpuAffinityInfoMap.at(1).cpuIdx, 1);
    // cpuIdx is a host CPU number, not a slot: vCPU 2 has slot 0 of cluster 2, which is CPU 8, and
    // vCPU 3 has slot 1, CPU 9.
    EXPECT_EQ(node1.vcpuAffinityInfoMap.at(2).cpuIdx, 8);
    EXPECT_EQ(node1.vcpuAffinityInfoMap.at(3).cpuIdx, 9);
    EXPECT_EQ(node1.vcpuAffinityInfoMap.at(3).pid, vm.vcpuTids.at(3));
    // A vCPU of the other part is absent here, not listed as unplaced.
    EXPECT_EQ(node0.vcpuAffinityInfoMap.count(2), 0U);
    ExpectModelConsistent(sched);
}

TEST_F(TwoNodeVm, ReassignByNameReplacesBothParts) {
    for (int v = 0; v < 4; ++v) {
        WriteFile(vm.cgroupDir + "/vcpu" + std::to_string(v) + "/cpuset.cpus", "stale");
    }
    EXPECT_EQ(sched.ReSchedVm("wide"), 0U);
    // Each part is placed again on its own node, vCPUs 0-1 on CPUs 0-1 and vCPUs 2-3 on CPUs 8-9.
    // The two parts are not merged, although four vCPUs would fit on one node.
    EXPECT_EQ(VcpuFile(vm, 0), "0");
    EXPECT_EQ(VcpuFile(vm, 1), "1");
    EXPECT_EQ(VcpuFile(vm, 2), "8");
    EXPECT_EQ(VcpuFile(vm, 3), "9");
    // The emulator belongs to the VM as a whole, so it gets the CPUs of both parts' groups
    // together.
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1 8 9");
    EXPECT_TRUE(sched.domainMap.at(vm.uuid + "_0").isAssigned);
    EXPECT_TRUE(sched.domainMap.at(vm.uuid + "_1").isAssigned);
    ExpectModelConsistent(sched);
}

// Slot 3 of cluster 2 is CPU 11; a thread listed in a group but without an entity shows -1.
TEST_F(OpsTest, QueryGivesTheCpuOfEachSlotAndMinusOneWithoutAnEntity) {
    const simhost::Vm vm = simhost::StartVm({"q", 2, "8-15", {}, {}, "8-15", ""});
    VmDomain& domain = StoreDomain(vm, 1);
    // A group of one slot at slot 3 of cluster 2, holding vCPU 0: 8 + 3 = CPU 11.
    PlaceGroup(domain, 2, 3, 1, {0});
    sched.groupMap.at(vm.uuid + "_1_2_0").entityPids.insert(vm.vcpuTids.at(1));
    VmAffinityMap out;
    sched.GetAffinityInfo(vm.uuid, out);
    const auto& vcpus = out.at(vm.uuid).domainAffinityMap.at(1).vcpuAffinityInfoMap;
    ASSERT_EQ(vcpus.size(), 2U);
    EXPECT_EQ(vcpus.at(0).cpuIdx, 11);
    EXPECT_EQ(vcpus.at(0).pid, vm.vcpuTids.at(0));
    EXPECT_EQ(vcpus.at(1).cpuIdx, -1);
    // The extra listing has to go before the consistency check, because a thread in a group
    // without an entity is not a consistent model.
    sched.groupMap.at(vm.uuid + "_1_2_0").entityPids.erase(vm.vcpuTids.at(1));
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, QueryThatSelectsNothingLeavesTheMapAsItWas) {
    VmAffinityMap out;
    // An entry that no query made, to show that results are added to the caller's map and that
    // what is there already stays.
    out["kept"].name = "kept";
    sched.GetAffinityInfo("all", out);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out.at("kept").name, "kept");
    const simhost::Vm vm = simhost::StartVm({"one", 1, "0-7", {}, {}, "0-7", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(vm)), 0U);
    sched.GetAffinityInfo("ALL", out);
    EXPECT_EQ(out.size(), 1U);
    sched.GetAffinityInfo("all", out);
    // The kept entry and the new VM make two; the query for ALL before it matched no name and
    // added nothing.
    EXPECT_EQ(out.size(), 2U);
    EXPECT_EQ(out.at(vm.uuid).domainAffinityMap.at(0).vcpuAffinityInfoMap.at(0).cpuIdx, 0);
}

// The libvirt pinning goes back first, then every VM is placed again under the new policy; the
// emulator and IO threads wait for the next compaction pass.
TEST_F(OpsTest, PolicyResetRestoresLibvirtPinningAndPlacesEveryVmAgain) {
    const simhost::Vm vm = simhost::StartVm({"p", 2, "0-7", {}, {{1, "4-7"}}, "0-5", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(vm)), 0U);
    // The VM's libvirt pinning, emulator 0-5 and IO thread 4-7, goes into the cache before the
    // reset, which must bring exactly these CPUs back.
    LibvirtHelper::AddVmInfoToCache(VmInfoOf(vm));
    ASSERT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1");
    // The policy must be switched before the reset, because the reset places the VMs again under
    // the policy then in force.
    sched::Args::SetSchedPolicy("dynamicAffinity");
    sched.ReSetSchedPolicy();
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1 2 3 4 5");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), "4 5 6 7");
    // The new policy opens all of node 0 to the vCPUs; their slots show in the preferred files,
    // CPU 0 and CPU 1.
    EXPECT_EQ(VcpuFile(vm, 0), "0 1 2 3 4 5 6 7");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"), "0");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu1/cpuset.preferred_cpus"), "1");
    const VmDomain& domain = sched.domainMap.at(vm.uuid + "_0");
    EXPECT_TRUE(domain.isAssigned);
    // Empty because the emulator and the IO thread are back on their libvirt CPUs and count as not
    // yet pinned. The compaction pass below moves them to the group's CPUs.
    EXPECT_TRUE(domain.assignedPids.empty());
    EXPECT_EQ(sched.entityMap.size(), 2U);
    ExpectModelConsistent(sched);
    sched.ClusterCompaction();
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "0 1");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), "0 1");
}

// A policy switch places every VM again at once, so a cached VM without a cgroup directory (one that
// ended since it was listed) is left on nothing of orvd's: the count of them is for the stop only.
TEST_F(OpsTest, PolicyResetDoesNotCountTheVmsItFoundNoDirectoryFor) {
    const simhost::Vm vm = simhost::StartVm({"p", 2, "0-7", {}, {}, "0-7", ""});
    const simhost::Vm ended = simhost::StartVm({"ended", 1, "0-7", {}, {}, "0-7", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(vm)), 0U);
    LibvirtHelper::AddVmInfoToCache(VmInfoOf(vm));
    LibvirtHelper::AddVmInfoToCache(VmInfoOf(ended));
    simhost::StopVm(ended.name, simhost::StopHow::Vanished);
    LogCapture log;
    sched::Args::SetSchedPolicy("dynamicAffinity");
    sched.ReSetSchedPolicy();
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Get vm cgroup path failed."});
    EXPECT_TRUE(sched.domainMap.at(vm.uuid + "_0").isAssigned);
}

// Start-up places every running VM's vCPU threads; the emulator and IO threads follow with the
// first compaction pass.
TEST_F(OpsTest, StartUpPlacesVcpusAndTheFirstPassPinsTheOtherThreads) {
    const simhost::Vm a = simhost::StartVm({"a", 3, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    // Both VMs start with the same emulator range, so this one text serves as the expected value
    // for a and b.
    const std::string emulatorBefore = ReadFile(a.cgroupDir + "/emulator/cpuset.cpus");
    sched.ReSchedStartedVms();
    for (const simhost::Vm* vm : {&a, &b}) {
        const std::vector<VmDomain> domains = sched.GetDomainsByUuid(vm->uuid);
        ASSERT_EQ(domains.size(), 1U) << vm->name;
        EXPECT_TRUE(domains[0].isAssigned) << vm->name;
        EXPECT_EQ(ReadFile(vm->cgroupDir + "/emulator/cpuset.cpus"), emulatorBefore) << vm->name;
        std::set<std::string> cpus;
        for (int v = 0; v < static_cast<int>(vm->vcpuTids.size()); ++v) {
            // A set drops repeated texts, so its size reaches the vCPU count just when no two
            // vCPUs of the VM have the same CPU.
            cpus.insert(VcpuFile(*vm, v));
        }
        EXPECT_EQ(cpus.size(), vm->vcpuTids.size()) << vm->name << ": one CPU per vCPU";
    }
    sched.ClusterCompaction();
    for (const simhost::Vm* vm : {&a, &b}) {
        EXPECT_EQ(ReadFile(vm->cgroupDir + "/emulator/cpuset.cpus"), GroupCpus(sched, vm->uuid)) << vm->name;
        EXPECT_EQ(ReadFile(vm->cgroupDir + "/iothread1/cpuset.cpus"), GroupCpus(sched, vm->uuid)) << vm->name;
    }
    ExpectModelConsistent(sched);
}

// A placement that cannot be written leaves the domain unassigned with a WARN naming the VM; the
// other VM of the same pass is placed and pinned as usual.
TEST_F(OpsTest, PassWhosePlacementFailsWarnsAndLeavesTheDomainUnassigned) {
    const simhost::Vm ok = simhost::StartVm({"ok", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm refused = simhost::StartVm({"refused", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    RefuseWrites(refused.cgroupDir + "/vcpu1/cpuset.cpus");
    const std::string emulatorBefore = ReadFile(refused.cgroupDir + "/emulator/cpuset.cpus");
    LogCapture log;
    EXPECT_EQ(sched.UpdateDomainInfosAndSched(), 0U);
    // One VM's failed placement is reported by the warning alone; the pass itself still returned
    // 0.
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Assign failed. uuid=" + refused.uuid});
    EXPECT_FALSE(sched.domainMap.at(refused.uuid + "_0").isAssigned);
    // The booked group stays with the domain although its threads were not all placed.
    EXPECT_EQ(sched.domainMap.at(refused.uuid + "_0").groups.size(), 1U);
    // The pass leaves the emulator alone while the domain is unassigned. AddDomainInfo differs:
    // there it is pinned even after a failed vCPU write.
    EXPECT_EQ(ReadFile(refused.cgroupDir + "/emulator/cpuset.cpus"), emulatorBefore);
    EXPECT_TRUE(sched.domainMap.at(ok.uuid + "_0").isAssigned);
    EXPECT_EQ(ReadFile(ok.cgroupDir + "/emulator/cpuset.cpus"), GroupCpus(sched, ok.uuid));
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, StartUpPlacementThatFailsWarnsAndLeavesTheDomainUnassigned) {
    const simhost::Vm ok = simhost::StartVm({"ok", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm refused = simhost::StartVm({"refused", 2, "0-15", {}, {}, "0-15", ""});
    RefuseWrites(refused.cgroupDir + "/vcpu0/cpuset.cpus");
    LogCapture log;
    sched.ReSchedStartedVms();
    // Start-up words its warning differently from the regular pass, which says Assign failed
    // without the word domain.
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Assign domain failed. uuid=" + refused.uuid});
    EXPECT_FALSE(sched.domainMap.at(refused.uuid + "_0").isAssigned);
    EXPECT_TRUE(sched.domainMap.at(ok.uuid + "_0").isAssigned);
    ExpectModelConsistent(sched);
}

TEST_F(OpsTest, StartUpWithoutLibvirtPlacesNothing) {
    const simhost::Vm vm = simhost::StartVm({"vm", 2, "0-15", {}, {}, "0-15", ""});
    const std::string before = VcpuFile(vm, 0);
    // The VM is started while libvirt is still up, so there is something to place, and the empty
    // domainMap below comes from the failed scan.
    simhost::LibvirtDown();
    LogCapture log;
    sched.ReSchedStartedVms();
    // Libvirt is brought back before the checks, since a failed ASSERT leaves the test at once and
    // would skip a later call.
    simhost::LibvirtUp();
    const std::vector<std::string> warns = log.Messages("WARN");
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns.back(), "Acquire vm info list failed.");
    EXPECT_TRUE(sched.domainMap.empty());
    EXPECT_EQ(VcpuFile(vm, 0), before);
}

// One selected VM that cannot be placed makes the result 1; the others are still placed again and
// the pass still runs.
TEST_F(OpsTest, ReassignWithOneFailingVmStillReplacesTheOthers) {
    const simhost::Vm ok = simhost::StartVm({"ok", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm refused = simhost::StartVm({"refused", 2, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(ok)), 0U);
    ASSERT_EQ(sched.AddDomainInfo(VmInfoOf(refused)), 0U);
    WriteFile(ok.cgroupDir + "/vcpu0/cpuset.cpus", "stale");
    // Writes are refused after both VMs have been added without error, so the failure falls into
    // the renewed placement.
    RefuseWrites(refused.cgroupDir + "/vcpu1/cpuset.cpus");
    EXPECT_EQ(sched.ReSchedVm("all"), 1U);
    EXPECT_NE(VcpuFile(ok, 0), "stale");
    EXPECT_TRUE(sched.domainMap.at(ok.uuid + "_0").isAssigned);
    EXPECT_FALSE(sched.domainMap.at(refused.uuid + "_0").isAssigned);
    // Unlike status 14, where nothing matched and no pass ran, status 1 does not keep the
    // compaction pass from running.
    EXPECT_EQ(sched.compactionCount, 1);
    ExpectModelConsistent(sched);
}

// The scan runs before any scheduler lock: with libvirt gone it fails while another thread holds
// stateMutex_, instead of waiting for it.
TEST_F(OpsTest, FailedScanReturnsItsStatusWithoutTakingTheLock) {
    simhost::LibvirtDown();
    std::unique_lock<std::shared_mutex> held(sched.stateMutex_);
    LogCapture log;
    // The pass runs on a thread of its own: if it did wait for the lock held here, a direct call
    // would hang the test.
    std::future<uint32_t> pass = std::async(std::launch::async, [this] { return sched.UpdateDomainInfosAndSched(); });
    // A pass that waits for the lock makes this time out and give false instead of blocking for
    // good.
    const bool returnedWhileLocked = pass.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The lock must be released before the ASSERT. If that fails, the test returns and the future
    // is destroyed before held; a future from std::async waits for its task, which would still be
    // waiting for the lock.
    held.unlock();
    ASSERT_TRUE(returnedWhileLocked);
    EXPECT_EQ(pass.get(), 1U);
    const std::vector<std::string> errors = log.Messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Acquire vm info list failed.");
    simhost::LibvirtUp();
}

}  // namespace
}  // namespace orv::test
