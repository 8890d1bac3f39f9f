// Compaction passes on hand-placed groups, judged by the cpuset files of stand-in VMs
// (sched_compaction.host: node 0 clusters 0 = CPUs 0-7 and 1 = 8-15; node 1 clusters 4 = 16-19 and
// 5 = 20-23; node 2 clusters 6 = 24-25,28-29 and 7 = 26-27,30-31).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "sched_compaction_support.h"

namespace orv::test {
namespace {

using common::VmDomain;
using common::VmGroup;

// Checks what compaction passes do to groups placed by hand in the scheduler model. A table gives
// groups and their expected moves; a parameterised test builds each case, runs one pass and
// compares the model, the cpuset files and the log. The tests after it each follow one situation,
// such as a renamed group, an undone move, a dropped entity or an id that leads nowhere. The last
// three cover a cluster whose CPUs are not contiguous, through allocation and the affinity query
// instead of a pass.
struct GroupSpec {
    // Key of the VM in the test's maps; its first letter, in lower case, also fills the start of
    // the UUID and so fixes the order of the group ids.
    std::string vm;
    uint16_t numaId;
    uint16_t clusterId;
    // A slot within the cluster, not a CPU number: start 2 in cluster 4 (CPUs 16-19) is CPU 18.
    int32_t start;
    // Doubles as the VM's vCPU count, since the test places vCPUs 0 to nrCpus - 1 from start on.
    int32_t nrCpus;
    std::string pin = "";  // the VM's pinning; empty: every CPU of its node
};

// A group that moved: where it is now and what its threads were pinned to.
struct Moved {
    std::string vm;
    uint16_t clusterId;
    int32_t start;
    // Entry v is the expected file content of vCPU v. The check runs over these entries only, so a
    // list shorter than the group would leave its last vCPUs unchecked.
    std::vector<std::string> vcpuCpus;
    std::string emulatorCpus;  // also the IO thread's
};

struct CompactionCase {
    const char* name;
    std::vector<GroupSpec> groups;  // one group per VM, every slot of it holding a vCPU
    std::vector<Moved> moved;       // every other group stays, its files untouched
    // Compared with all WARN messages of the pass, in order, so an empty list means that none may
    // appear.
    std::vector<std::string> warns;
    std::vector<std::string> pulls;  // <X> stands for the UUID of VM X
};

const std::vector<CompactionCase> CASES{
    {"GroupSlidesDownIntoTheHoleBelowIt",
     {{"A", 0, 0, 0, 2}, {"B", 0, 0, 4, 2}},
     {{"B", 0, 2, {"2", "3"}, "2 3"}},
     {"Compact group in cluster from start 4 to 2, clusterId=0, groupId=<B>_0_0_0"},
     {}},
    {"FitNotWhollyBelowTheStartIsNotTaken", {{"B", 0, 0, 1, 2}}, {}, {}, {}},
    {"RunOnForbiddenCpusIsNeverChosen", {{"A", 0, 0, 0, 2}, {"B", 0, 0, 4, 2, "0-1,4-15"}}, {}, {}, {}},
    {"RunAllowedAboveForbiddenCpusIsTaken",
     {{"A", 0, 0, 0, 1}, {"B", 0, 0, 5, 2, "0-1,3-15"}},
     {{"B", 0, 3, {"3", "4"}, "3 4"}},
     {"Compact group in cluster from start 5 to 3, clusterId=0, groupId=<B>_0_0_0"},
     {}},
    {"FullLayerNeitherSlidesNorPulls", {{"A", 0, 0, 0, 8}, {"B", 0, 1, 0, 2}}, {}, {}, {}},
    {"WhollyFreeLayerNeitherSlidesNorPulls", {{"B", 0, 1, 0, 2}}, {}, {}, {}},
    {"GroupOfTheNextClusterIsPulledIntoTheFreeRun",
     {{"A", 1, 4, 0, 2}, {"B", 1, 5, 0, 2}},
     {{"B", 4, 2, {"18", "19"}, "18 19"}},
     {},
     {"Start to allocate group from cluster (id=5) to neighbouring cluster (id=4), groupId=<B>_1_5_0"}},
    {"PullsInAscendingIdOrderSeeEarlierPulls",
     {{"A", 1, 4, 0, 1}, {"C", 1, 5, 0, 1}, {"B", 1, 5, 1, 2}},
     {{"B", 4, 1, {"17", "18"}, "17 18"}, {"C", 4, 3, {"19"}, "19"}},
     {},
     {"Start to allocate group from cluster (id=5) to neighbouring cluster (id=4), groupId=<B>_1_5_0",
      "Start to allocate group from cluster (id=5) to neighbouring cluster (id=4), groupId=<C>_1_5_0"}},
    {"PulledGroupFitsOnlyOnItsAllowedCpus",
     {{"A", 1, 4, 0, 1}, {"B", 1, 5, 1, 1, "18-23"}},
     {{"B", 4, 2, {"18"}, "18"}},
     {},
     {"Start to allocate group from cluster (id=5) to neighbouring cluster (id=4), groupId=<B>_1_5_0"}},
    {"GroupTooWideForTheFreeRunIsNotPulled", {{"A", 1, 4, 0, 2}, {"B", 1, 5, 0, 3}}, {}, {}, {}},
    {"LastClusterOfANodePullsNothing", {{"A", 0, 0, 0, 8}, {"B", 0, 1, 0, 2}, {"C", 1, 4, 0, 2}}, {}, {}, {}},
    {"SlotsOfASplitClusterAreItsCpusInOrder",
     {{"A", 2, 6, 0, 1}, {"B", 2, 6, 3, 1}, {"C", 2, 7, 0, 2}},
     {{"B", 6, 1, {"25"}, "25"}, {"C", 6, 2, {"28", "29"}, "28 29"}},
     {"Compact group in cluster from start 3 to 1, clusterId=6, groupId=<B>_2_6_0"},
     {"Start to allocate group from cluster (id=7) to neighbouring cluster (id=6), groupId=<C>_2_7_0"}},
};

// The position in the list is the node number; at() throws for a node above 2, so a wrong table
// entry cannot turn into a wrong pinning.
std::string NodeCpus(uint16_t numaId) {
    return std::vector<std::string>{"0-15", "16-23", "24-31"}.at(numaId);
}

// googletest builds a new fixture for each case, so vms starts empty and holds only the VMs of the
// current case.
class CompactionCases : public CompactionTest, public ::testing::WithParamInterface<CompactionCase> {
protected:
    // Knows only the VMs already in vms, so it must be called after the test has started them. For
    // example "<B>_1_5_0" becomes B's UUID followed by "_1_5_0".
    std::string WithUuids(std::string text) const {
        for (const auto& [name, vm] : vms) {
            const std::string mark = "<" + name + ">";
            // Each search starts again from the beginning of the text; the loop ends because the
            // UUID put in does not contain the mark.
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, mark.size(), vm.uuid);
            }
        }
        return text;
    }
    std::map<std::string, simhost::Vm> vms;
};

TEST_P(CompactionCases, OnePassMovesExactlyTheseGroups) {
    const CompactionCase& c = GetParam();
    std::map<std::string, GroupSpec> specs;
    for (const GroupSpec& g : c.groups) {
        const std::string pin = g.pin.empty() ? NodeCpus(g.numaId) : g.pin;
        // Group ids sort by UUID: VM A's comes before B's, B's before C's.
        const std::string uuid =
            std::string(8, static_cast<char>(std::tolower(g.vm[0]))) + "-0000-4000-8000-000000000000";
        const simhost::Vm vm =
            simhost::StartVm({std::string(c.name) + "-" + g.vm, g.nrCpus, pin, {}, {{1, pin}}, pin, uuid});
        vms[g.vm] = vm;
        specs[g.vm] = g;
        std::vector<int> vcpus;
        for (int v = 0; v < g.nrCpus; ++v) {
            vcpus.push_back(v);
        }
        PlaceGroup(StoreDomain(vm, g.numaId), g.clusterId, g.start, g.nrCpus, vcpus);
    }
    const char* const files[] = {"/vcpu0/cpuset.cpus", "/emulator/cpuset.cpus", "/iothread1/cpuset.cpus"};
    std::map<std::string, std::string> before;
    for (const auto& [name, vm] : vms) {
        for (const std::string file : files) {
            before[vm.cgroupDir + file] = ReadFile(vm.cgroupDir + file);
        }
    }
    LogCapture log;
    sched.ClusterCompaction();

    std::map<std::string, const Moved*> moved;
    for (const Moved& m : c.moved) {
        moved[m.vm] = &m;
    }
    for (const auto& [name, vm] : vms) {
        const GroupSpec& g = specs.at(name);
        const VmDomain& domain = sched.domainMap.at(common::DomainKey(vm.uuid, g.numaId));
        const auto m = moved.find(name);
        const uint16_t clusterId = m == moved.end() ? g.clusterId : m->second->clusterId;
        const int32_t start = m == moved.end() ? g.start : m->second->start;
        const std::string id = common::GroupId(domain.uuid + "_" + std::to_string(g.numaId), clusterId, 0);
        EXPECT_EQ(domain.groups, std::set<std::string>{id}) << name;
        ASSERT_EQ(sched.groupMap.count(id), 1U) << name;
        EXPECT_EQ(sched.groupMap.at(id).start, start) << name;
        EXPECT_EQ(sched.numaClusterMap.at(g.numaId).at(clusterId).layers[0].groups.count(id), 1U) << name;
        if (m == moved.end()) {
            for (const std::string file : files) {
                EXPECT_EQ(ReadFile(vm.cgroupDir + file), before.at(vm.cgroupDir + file)) << name << file;
            }
            continue;
        }
        for (size_t v = 0; v < m->second->vcpuCpus.size(); ++v) {
            EXPECT_EQ(VcpuFile(vm, static_cast<int>(v)), m->second->vcpuCpus[v]) << name << " vcpu" << v;
        }
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), m->second->emulatorCpus) << name;
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), m->second->emulatorCpus) << name;
    }
    std::vector<std::string> warns;
    for (const std::string& line : c.warns) {
        warns.push_back(WithUuids(line));
    }
    EXPECT_EQ(log.Messages("WARN"), warns);
    std::vector<std::string> pulls;
    for (const std::string& line : log.Messages("INFO")) {
        if (line.rfind("Start to allocate group", 0) == 0) {
            pulls.push_back(line);
        }
    }
    std::vector<std::string> expectedPulls;
    for (const std::string& line : c.pulls) {
        expectedPulls.push_back(WithUuids(line));
    }
    EXPECT_EQ(pulls, expectedPulls);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
    EXPECT_EQ(sched.compactionCount, 1);
    EXPECT_TRUE(sched.emulatorNeedAssignVms.empty());
    EXPECT_TRUE(sched.ioThreadNeedAssignVms.empty());
    ExpectModelConsistent(sched);
}

// The case name becomes part of the test name, so it must be unique in the table and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Passes, CompactionCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A pull renames the group in groupMap, in its domain and in both layers.
TEST_F(CompactionTest, PulledGroupChangesItsIdEverywhere) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "16-23", {}, {}, "16-23", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "16-23", {}, {}, "16-23", ""});
    PlaceGroup(StoreDomain(a, 1), 4, 0, 2, {0, 1});
    PlaceGroup(StoreDomain(b, 1), 5, 0, 2, {0, 1});
    sched.ClusterCompaction();
    const std::string oldId = b.uuid + "_1_5_0";
    const std::string newId = b.uuid + "_1_4_0";
    EXPECT_EQ(sched.groupMap.count(oldId), 0U);
    ASSERT_EQ(sched.groupMap.count(newId), 1U);
    const VmGroup& group = sched.groupMap.at(newId);
    EXPECT_EQ(group.id, newId);
    EXPECT_EQ(group.clusterId, 4);
    // Slot 0 is printed first, so "0011" means slots 2 and 3, the two that a's group leaves free
    // in cluster 4.
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(group.usedBitmap), "0011");
    // idx counts slots of the new cluster: 2 here, which is CPU 18.
    EXPECT_EQ(sched.entityMap.at(b.vcpuTids.at(0)).idx, 2);
    EXPECT_EQ(sched.entityMap.at(b.vcpuTids.at(1)).idx, 3);
    EXPECT_EQ(sched.domainMap.at(b.uuid + "_1").groups, std::set<std::string>{newId});
    const common::ClusterLayer& target = sched.numaClusterMap.at(1).at(4).layers[0];
    const common::ClusterLayer& source = sched.numaClusterMap.at(1).at(5).layers[0];
    EXPECT_EQ(target.groups, (std::set<std::string>{a.uuid + "_1_4_0", newId}));
    // Four slots less two for a and two for b. The source layer below must get its two slots back
    // and show all four as free.
    EXPECT_EQ(target.freeCpuNum, 0);
    EXPECT_TRUE(source.groups.empty());
    EXPECT_EQ(source.freeCpuNum, 4);
    ExpectModelConsistent(sched);
}

// A domain holds one group per layer of a cluster: its group of the next cluster stays where it
// is, and the walk goes on with the groups after it.
TEST_F(CompactionTest, GroupWhoseDomainAlreadyHasOneInTheTargetIsNotPulled) {
    const simhost::Vm x = simhost::StartVm({"x", 3, "16-23", {}, {}, "16-23", ""});
    const simhost::Vm y = simhost::StartVm({"y", 1, "16-23", {}, {}, "16-23", ""});
    VmDomain& domain = StoreDomain(x, 1);
    PlaceGroup(domain, 4, 0, 2, {0, 1});
    // Slots 2-3 of cluster 4 have room for this group, but there it would need the id ending in
    // "_1_4_0", which the domain's first group already holds. Pulling it would overwrite that
    // group.
    PlaceGroup(domain, 5, 0, 1, {2});
    PlaceGroup(StoreDomain(y, 1), 5, 1, 1, {0});
    const std::string before = VcpuFile(x, 2);
    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(sched.domainMap.at(x.uuid + "_1").groups, (std::set<std::string>{x.uuid + "_1_4_0", x.uuid + "_1_5_0"}));
    EXPECT_EQ(sched.groupMap.at(x.uuid + "_1_4_0").start, 0);
    EXPECT_EQ(sched.groupMap.at(x.uuid + "_1_4_0").nrCpus, 2);
    EXPECT_EQ(sched.groupMap.at(x.uuid + "_1_5_0").start, 0);
    EXPECT_EQ(sched.entityMap.at(x.vcpuTids.at(2)).idx, 0);
    EXPECT_EQ(VcpuFile(x, 2), before);
    // Slots 0-1 of cluster 4 belong to x, so y's vCPU lands on slot 2, which is CPU 18.
    EXPECT_EQ(sched.groupMap.at(y.uuid + "_1_4_0").start, 2);
    EXPECT_EQ(VcpuFile(y, 0), "18");
    // Leaving x's second group in place is a normal outcome and must not be logged as an error.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
    ExpectModelConsistent(sched);
}

// A thread whose file refuses the write: the model goes back, the thread that moved early goes back
// to the CPU the model gives it, and every pass says so; the first pass after the file accepts
// writes again moves the group.
TEST_F(CompactionTest, RefusedRepinKeepsThePlaceUntilAPassSucceeds) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 2, {0, 1});
    PlaceGroup(StoreDomain(b, 0), 0, 4, 2, {0, 1});
    const std::string emulatorBefore = ReadFile(b.cgroupDir + "/emulator/cpuset.cpus");
    RefuseWrites(b.cgroupDir + "/vcpu1/cpuset.cpus");
    const std::string id = b.uuid + "_0_0_0";
    for (int pass = 1; pass <= 2; ++pass) {
        LogCapture log;
        sched.ClusterCompaction();
        const std::vector<std::string> errors = log.Messages("ERROR");
        ASSERT_FALSE(errors.empty()) << pass;
        EXPECT_EQ(errors.back(), "compact failed") << pass;
        EXPECT_EQ(sched.groupMap.at(id).start, 4) << pass;
        EXPECT_EQ(common::Bitset::DynamicBitsetToStr(sched.groupMap.at(id).usedBitmap), "00001100") << pass;
        EXPECT_EQ(sched.entityMap.at(b.vcpuTids.at(0)).idx, 4) << pass;
        EXPECT_EQ(sched.entityMap.at(b.vcpuTids.at(1)).idx, 5) << pass;
        EXPECT_EQ(VcpuFile(b, 0), "4") << "a thread re-pinned before the failure goes back to the model's CPU";
        EXPECT_EQ(ReadFile(b.cgroupDir + "/emulator/cpuset.cpus"), emulatorBefore) << pass;
        ExpectModelConsistent(sched);
    }
    RestoreWrites();
    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
    EXPECT_EQ(sched.groupMap.at(id).start, 2);
    EXPECT_EQ(VcpuFile(b, 0), "2");
    EXPECT_EQ(VcpuFile(b, 1), "3");
    EXPECT_EQ(ReadFile(b.cgroupDir + "/emulator/cpuset.cpus"), "2 3");
    EXPECT_EQ(sched.compactionCount, 3);
    ExpectModelConsistent(sched);
}

// A moved group books the slots of its entities only, so a partly placed VM still places the
// vCPU that was left over.
TEST_F(CompactionTest, MovedPartlyPlacedGroupKeepsRoomForItsRemainingVcpu) {
    const simhost::Vm a = simhost::StartVm({"a", 1, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 3, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 1, {0});
    VmDomain& partial = StoreDomain(b, 0);
    // StoreDomain marks the domain as fully assigned, which does not hold here, as vCPU 2 has no
    // slot yet.
    partial.isAssigned = false;
    // Three slots are reserved, 4 to 6, but only 4 and 5 hold vCPUs.
    PlaceGroup(partial, 0, 4, 3, {0, 1});
    sched.ClusterCompaction();
    const VmGroup& group = sched.groupMap.at(b.uuid + "_0_0_0");
    EXPECT_EQ(group.start, 1);
    // The group now covers slots 1-3 with 1 and 2 in use. If the move had booked all three, Alloc
    // below would find no slot for vCPU 2 in this group.
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(group.usedBitmap), "01100000");
    EXPECT_EQ(sched.Alloc(partial), 0U);
    // Still a single group: vCPU 2 went into the reserved slot 3 and not into a new group
    // elsewhere.
    EXPECT_EQ(partial.groups, std::set<std::string>{b.uuid + "_0_0_0"});
    EXPECT_EQ(sched.Assign(partial), 0U);
    EXPECT_EQ(VcpuFile(b, 0), "1");
    EXPECT_EQ(VcpuFile(b, 1), "2");
    EXPECT_EQ(VcpuFile(b, 2), "3");
    ExpectModelConsistent(sched);
}

// Entities whose thread is no longer one of the domain's vCPU threads are dropped; a group left
// with no entity is released.
TEST_F(CompactionTest, DroppedEntitiesFreeTheirSlotsAndEmptyGroupsAreReleased) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 1, "0-15", {}, {}, "0-15", ""});
    VmDomain& domainA = StoreDomain(a, 0);
    PlaceGroup(domainA, 0, 0, 3, {0, 1});
    // This number is not in the domain's vcpuPidMap, and that is what makes the entity stale.
    const int32_t stale = 99999;
    sched::ClusterSched::AddEntityToGroup(sched.GenEntity(stale, 2), 1, sched.groupMap.at(a.uuid + "_0_0_0"));
    VmDomain& domainB = StoreDomain(b, 0);
    // Books two slots of cluster 1 without any entity, so the pass has to release the group and
    // bring the layer back to 8 free slots.
    PlaceGroup(domainB, 1, 0, 2, {});
    sched.ClusterCompaction();
    EXPECT_EQ(sched.entityMap.count(stale), 0U);
    const VmGroup& kept = sched.groupMap.at(a.uuid + "_0_0_0");
    EXPECT_EQ(kept.entityPids, (std::set<int32_t>{a.vcpuTids.at(0), a.vcpuTids.at(1)}));
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(kept.usedBitmap), "11000000");
    EXPECT_EQ(sched.groupMap.count(b.uuid + "_0_1_0"), 0U);
    // The group is gone but the domain stays: StoreDomain recorded the emulator as pinned, and
    // at() would throw if the entry had been erased.
    EXPECT_TRUE(sched.domainMap.at(b.uuid + "_0").groups.empty());
    EXPECT_TRUE(sched.numaClusterMap.at(0).at(1).layers[0].groups.empty());
    EXPECT_EQ(sched.numaClusterMap.at(0).at(1).layers[0].freeCpuNum, 8);
    ExpectModelConsistent(sched);
}

// The last process scan decides which VMs are gone; only a gone VM's domain without groups and
// pinned threads is forgotten.
TEST_F(CompactionTest, DomainOfAVanishedVmIsErasedOnlyWithoutGroupsAndPinnedThreads) {
    const simhost::Vm running = simhost::StartVm({"running", 1, "0-15", {}, {}, "0-15", ""});
    // None of the VMs is stopped. This one and the next count as gone because the scan below is
    // asked for the UUID of the running VM only.
    const simhost::Vm gone = simhost::StartVm({"gone", 1, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm goneWithGroup = simhost::StartVm({"gone-group", 1, "0-15", {}, {}, "0-15", ""});
    (void)sched::acquire::ProcHelper::GetInstance().GetVmProcList({running.uuid});
    // StoreDomain always records the emulator as pinned, which would be enough to keep any domain.
    // Replacing assignedPids lets each line below choose what is still pinned.
    const auto store = [&](const simhost::Vm& vm, uint16_t numaId, std::set<int32_t> pinned) -> VmDomain& {
        VmDomain& domain = StoreDomain(vm, numaId);
        domain.assignedPids = std::move(pinned);
        return domain;
    };
    store(running, 0, {});                                  // running, nothing placed: kept
    store(gone, 0, {});                                     // gone, nothing placed: erased
    // The domains of one VM are judged separately: node 0's entry goes while those of nodes 1 and
    // 2 stay.
    store(gone, 1, {gone.pid});                             // gone, emulator pinned: kept
    store(gone, 2, {1});                                    // gone, IO thread pinned: kept
    PlaceGroup(store(goneWithGroup, 0, {}), 0, 0, 1, {0});  // gone, with a group: kept
    sched.ClusterCompaction();
    std::set<std::string> keys;
    for (const auto& [key, domain] : sched.domainMap) {
        keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{running.uuid + "_0", gone.uuid + "_1", gone.uuid + "_2",
                                           goneWithGroup.uuid + "_0"}));
    ExpectModelConsistent(sched);
}

// What a row does to a's process or its stat file returns the call that lifts the fault (a plain
// call: while descriptors are exhausted, a sanitizer cannot check a virtual one).
using Lift = std::function<void()>;

struct ProcessCase {
    const char* name;
    std::function<Lift(const simhost::Vm&, VmDomain&)> change;  // after a and b were placed
    bool released;
    std::string warnWhy = "";  // a's WARN ends in this when its process could not be judged
};

void PrintTo(const ProcessCase& c, std::ostream* os) {
    *os << c.name;
}

// Lays source over a's stat file, as a read of it that fails or gives a broken line; then is
// called once the fault is lifted.
Lift LayOverStat(
    const simhost::Vm& vm, const std::string& source, std::function<void()> then = [] {}) {
    const std::string stat = "/proc/" + std::to_string(vm.pid) + "/stat";
    if (mount(source.c_str(), stat.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot lay " << source << " over " << stat << ": " << std::strerror(errno);
        then();
        return nullptr;
    }
    return [stat, then]() {
        (void)umount(stat.c_str());
        then();
    };
}

// A file of this text over a's stat file, removed with the fault.
Lift LayTextOverStat(const simhost::Vm& vm, const std::string& text) {
    char pattern[] = "/tmp/orv-stat-XXXXXX";
    const int fd = mkstemp(pattern);
    const std::string file = pattern;
    (void)!write(fd, text.data(), text.size());
    close(fd);
    return LayOverStat(vm, file, [file] { (void)unlink(file.c_str()); });
}

// Every descriptor below the soft limit is taken: the next open fails with EMFILE.
Lift ExhaustDescriptors() {
    rlimit before{};
    (void)getrlimit(RLIMIT_NOFILE, &before);
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowestFree);
    rlimit exhausted = before;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    (void)setrlimit(RLIMIT_NOFILE, &exhausted);
    return [before]() { (void)setrlimit(RLIMIT_NOFILE, &before); };
}

// a's pid names an ended process that its parent has not reaped: a zombie.
Lift PointAtAZombie(VmDomain& domain) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    domain.tgid = child;
    return [child]() { (void)waitpid(child, nullptr, 0); };
}

// Stops a without any event and waits until it has been reaped: its stat file is gone.
Lift EndAndReap(const simhost::Vm& vm) {
    simhost::StopVm(vm.name, simhost::StopHow::Vanished);
    const std::string dir = "/proc/" + std::to_string(vm.pid);
    for (int waited = 0; waited < 5000 && access(dir.c_str(), F_OK) == 0; waited += 5) {
        usleep(5000);
    }
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << vm.name << "'s QEMU was not reaped";
    return nullptr;
}

std::string CutStatLine(const simhost::Vm& vm) {
    const std::string line = ReadFile("/proc/" + std::to_string(vm.pid) + "/stat");
    return line.substr(0, line.size() / 2);
}

class GoneProcess : public CompactionTest, public ::testing::WithParamInterface<ProcessCase> {};

// a's domain is released when its QEMU process has ended or its pid now names a later process,
// whatever the last scan listed, and b slides into a's slots in the same pass. A stat file that
// cannot be read proves neither: a keeps its slots, so none of its CPUs goes to b, and the WARN
// that says so is not repeated by the next pass.
TEST_P(GoneProcess, ReleasesTheVmAndCompactsIntoItsSlots) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 2, {0, 1});
    PlaceGroup(StoreDomain(b, 0), 0, 2, 2, {0, 1});
    (void)sched::acquire::ProcHelper::GetInstance().GetVmProcList({a.uuid, b.uuid});
    const std::string untouched = VcpuFile(b, 0);
    LogCapture log;
    const Lift lift = GetParam().change(a, sched.domainMap.at(a.uuid + "_0"));
    sched.ClusterCompaction();
    sched.ClusterCompaction();
    if (lift) {
        lift();
    }

    const std::string released = "Release vm whose qemu process is gone. uuid=" + a.uuid;
    const std::vector<std::string> infos = log.Messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), released), GetParam().released ? 1 : 0);
    EXPECT_EQ(sched.domainMap.count(a.uuid + "_0"), GetParam().released ? 0U : 1U);
    EXPECT_EQ(sched.groupMap.count(a.uuid + "_0_0_0"), GetParam().released ? 0U : 1U);
    EXPECT_EQ(sched.groupMap.at(b.uuid + "_0_0_0").start, GetParam().released ? 0 : 2);
    EXPECT_EQ(VcpuFile(b, 0), GetParam().released ? "0" : untouched);
    std::vector<std::string> kept;
    for (const std::string& warn : log.Messages("WARN")) {
        if (warn.find("uuid=" + a.uuid) != std::string::npos) {
            kept.push_back(warn);
        }
    }
    const std::string warn = "Keep vm whose qemu process cannot be read. uuid=" + a.uuid +
                             ", pid=" + std::to_string(a.pid) + ", " + GetParam().warnWhy + ".";
    EXPECT_EQ(kept, GetParam().warnWhy.empty() ? std::vector<std::string>{} : std::vector<std::string>{warn});
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
    ExpectModelConsistent(sched);
}

const std::vector<ProcessCase> PROCESS_CASES{
    {"ProcessEndedAndReaped", [](const simhost::Vm& a, VmDomain&) { return EndAndReap(a); }, true},
    {"ProcessIsAZombie", [](const simhost::Vm&, VmDomain& domain) { return PointAtAZombie(domain); }, true},
    {"PidNamesALaterProcess",
     [](const simhost::Vm&, VmDomain& domain) {
         domain.startTime += 1;
         return Lift();
     },
     true},
    {"ProcessRunsThoughNoScanListsIt",
     [](const simhost::Vm&, VmDomain&) {
         (void)sched::acquire::ProcHelper::GetInstance().GetVmProcList({});
         return Lift();
     },
     false},
    // A process that was never found tells nothing; the older rules of the cleanup decide.
    {"ProcessNeverFound",
     [](const simhost::Vm&, VmDomain& domain) {
         domain.tgid = 0;
         return Lift();
     },
     false},
    {"NoDescriptorLeft", [](const simhost::Vm&, VmDomain&) { return ExhaustDescriptors(); }, false,
     "retCode=" + std::to_string(EMFILE)},
    {"ReadFailsWithAnIoError",
     [](const simhost::Vm& a, VmDomain&) { return LayOverStat(a, "/proc/" + std::to_string(getpid()) + "/mem"); },
     false, "retCode=" + std::to_string(EIO)},
    {"FileCannotBeRead",
     [](const simhost::Vm& a, VmDomain&) {
         return LayOverStat(a, "/proc/" + std::to_string(getpid()) + "/clear_refs");
     },
     false, "retCode=" + std::to_string(EINVAL)},
    {"EmptyRead", [](const simhost::Vm& a, VmDomain&) { return LayOverStat(a, "/dev/null"); }, false,
     "its stat line did not parse"},
    {"LineCutShort", [](const simhost::Vm& a, VmDomain&) { return LayTextOverStat(a, CutStatLine(a)); }, false,
     "its stat line did not parse"},
    {"LineThatDoesNotParse", [](const simhost::Vm& a, VmDomain&) { return LayTextOverStat(a, "garbage\n"); }, false,
     "its stat line did not parse"},
};

INSTANTIATE_TEST_SUITE_P(Release, GoneProcess, ::testing::ValuesIn(PROCESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The pass that could not read a's stat file judges it again once it can: a whose QEMU ended
// meanwhile is then released.
TEST_F(CompactionTest, VmKeptForAnUnreadableStatFileIsJudgedAgainByTheNextPass) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 2, {0, 1});
    LogCapture log;
    const Lift lift = LayTextOverStat(a, "garbage\n");
    sched.ClusterCompaction();
    lift();
    ASSERT_EQ(sched.domainMap.count(a.uuid + "_0"), 1U);
    (void)EndAndReap(a);
    sched.ClusterCompaction();
    EXPECT_EQ(sched.domainMap.count(a.uuid + "_0"), 0U);
    const std::vector<std::string> infos = log.Messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Release vm whose qemu process is gone. uuid=" + a.uuid), 1);
    ExpectModelConsistent(sched);
}

// A domain whose start time could not be read when it was made takes it from the next pass that
// reads it, and from then on a later process given its pid is told apart.
TEST_F(CompactionTest, StartTimeUnreadWhenTheDomainWasMadeIsTakenByTheNextPass) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    VmDomain& domain = StoreDomain(a, 0);
    PlaceGroup(domain, 0, 0, 2, {0, 1});
    const uint64_t startTime = domain.startTime;
    ASSERT_NE(startTime, 0U);
    domain.startTime = 0;
    sched.ClusterCompaction();
    ASSERT_EQ(sched.domainMap.count(a.uuid + "_0"), 1U);
    EXPECT_EQ(sched.domainMap.at(a.uuid + "_0").startTime, startTime);
    sched.domainMap.at(a.uuid + "_0").startTime += 1;
    sched.ClusterCompaction();
    EXPECT_EQ(sched.domainMap.count(a.uuid + "_0"), 0U);
}

TEST_F(CompactionTest, CountWrapsAfter65535AndAnEmptyModelStillCounts) {
    // The VM is started but no domain or group is stored, so the pass has nothing to move and must
    // leave every cpuset file as it was.
    const simhost::Vm vm = simhost::StartVm({"idle", 1, "0-15", {}, {}, "0-15", ""});
    const std::map<std::string, std::string> before = simhost::CpusetFiles();
    sched.ClusterCompaction();
    EXPECT_EQ(sched.compactionCount, 1);
    EXPECT_EQ(simhost::CpusetFiles(), before);
    // Set by hand to the highest 16-bit value, so that a single pass shows the step from 65535 to
    // 0.
    sched.compactionCount = 65535;
    sched.ClusterCompaction();
    EXPECT_EQ(sched.compactionCount, 0);
    ExpectModelConsistent(sched);
}

// The cleanup skips a group it cannot judge, says why, and leaves it as it was (an empty group
// it could judge would be released).
struct SkippedGroupCase {
    const char* name;
    uint16_t numaId;     // the domain's node
    uint16_t clusterId;  // the group's cluster
    // When false, the id stands only in the domain's set of groups and leads nowhere.
    bool inGroupMap;
    std::string warn;  // <id> stands for the group id
};

// Each case breaks a different lookup on the way from a group id to its cluster: the group, then
// the node, then the cluster within the node. The layout has nodes 0-2, and node 0 has only
// clusters 0 and 1, so node 9 and cluster 3 cannot be found.
const std::vector<SkippedGroupCase> SKIPPED{
    {"GroupMissingFromGroupMap", 0, 0, false, "GroupId=<id> not exist in groupMap."},
    {"NodeMissingFromTheModel", 9, 0, true, "numaId=9 not exist in numaClusterMap."},
    {"ClusterMissingFromTheNode", 0, 3, true, "ClusterId=3 not exist in clusterMap."},
};

class SkippedGroups : public CompactionTest, public ::testing::WithParamInterface<SkippedGroupCase> {};

TEST_P(SkippedGroups, CleanupWarnsAndKeepsTheGroup) {
    const SkippedGroupCase& c = GetParam();
    const simhost::Vm vm = simhost::StartVm({c.name, 1, "0-15", {}, {}, "0-15", ""});
    VmDomain& domain = StoreDomain(vm, 0);
    const std::string key = common::DomainKey(vm.uuid, c.numaId);
    // The entry is copied to its new key before the old one is erased, because domain refers to
    // the old entry. After the erase that reference must not be used.
    if (c.numaId != 0) {
        sched.domainMap[key] = domain;
        sched.domainMap.at(key).numaId = c.numaId;
        sched.domainMap.erase(common::DomainKey(vm.uuid, 0));
    }
    const std::string id = common::GroupId(key, c.clusterId, 0);
    sched.domainMap.at(key).groups.insert(id);
    if (c.inGroupMap) {
        VmGroup group;
        group.id = id;
        group.domainId = key;
        group.clusterId = c.clusterId;
        group.nrCpus = 1;
        sched.groupMap[id] = group;
    }
    std::string warn = c.warn;
    // Only the first case carries the mark; the other messages are compared as they stand.
    if (const size_t at = warn.find("<id>"); at != std::string::npos) {
        warn.replace(at, 4, id);
    }
    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{warn});
    ASSERT_EQ(sched.domainMap.count(key), 1U);
    EXPECT_EQ(sched.domainMap.at(key).groups, std::set<std::string>{id});
    EXPECT_EQ(sched.groupMap.count(id), c.inGroupMap ? 1U : 0U);
    // A skipped group does not stop the pass, which is still counted. The model keeps its dangling
    // entry, so the test ends without ExpectModelConsistent.
    EXPECT_EQ(sched.compactionCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, SkippedGroups, ::testing::ValuesIn(SKIPPED),
                         [](const auto& info) { return std::string(info.param.name); });

// A source layer's id without a group is passed over, and the groups after it are still pulled.
TEST_F(CompactionTest, PullPassesOverAnIdWithoutAGroup) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "16-23", {}, {}, "16-23", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "16-23", {}, {}, "16-23", ""});
    PlaceGroup(StoreDomain(a, 1), 4, 0, 2, {0, 1});
    PlaceGroup(StoreDomain(b, 1), 5, 0, 2, {0, 1});
    const std::string ghost = "!ghost";  // sorts before every UUID
    // The id is put into the layer only; no group and no domain knows it.
    sched.numaClusterMap.at(1).at(5).layers[0].groups.insert(ghost);
    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"GroupId=" + ghost + " not exist in groupMap."});
    ASSERT_EQ(sched.groupMap.count(b.uuid + "_1_4_0"), 1U);
    EXPECT_EQ(sched.groupMap.at(b.uuid + "_1_4_0").start, 2);
    EXPECT_EQ(VcpuFile(b, 0), "18");
    EXPECT_EQ(VcpuFile(b, 1), "19");
    // Taken out again before the consistency check, since a layer that lists an id without a group
    // does not match groupMap.
    sched.numaClusterMap.at(1).at(5).layers[0].groups.erase(ghost);
    ExpectModelConsistent(sched);
}

// A moving group whose entity is missing goes back to its place; the thread re-pinned before the
// missing one goes back to its CPU, and the VM's other threads are not pinned again.
TEST_F(CompactionTest, MoveWithAMissingEntityIsUndone) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 2, {0, 1});
    VmGroup& group = PlaceGroup(StoreDomain(b, 0), 0, 4, 2, {0, 1});
    const int32_t kept = *group.entityPids.begin();
    const int32_t missing = *group.entityPids.rbegin();
    const common::VmEntity lost = sched.entityMap.at(missing);
    sched.entityMap.erase(missing);
    const std::string emulatorBefore = ReadFile(b.cgroupDir + "/emulator/cpuset.cpus");
    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(
        log.Messages("ERROR"),
        (std::vector<std::string>{"Pid=" + std::to_string(missing) + " not exist in entity map.", "compact failed"}));
    const std::string id = b.uuid + "_0_0_0";
    EXPECT_EQ(sched.groupMap.at(id).start, 4);
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(sched.groupMap.at(id).usedBitmap), "00001100");
    EXPECT_EQ(sched.entityMap.at(kept).idx, 4);
    EXPECT_EQ(sched.numaClusterMap.at(0).at(0).layers[0].groups.count(id), 1U);
    const int keptVcpu = sched.domainMap.at(b.uuid + "_0").vcpuPidMap.at(kept);
    EXPECT_EQ(VcpuFile(b, keptVcpu), "4");
    EXPECT_EQ(ReadFile(b.cgroupDir + "/emulator/cpuset.cpus"), emulatorBefore);
    sched.entityMap[missing] = lost;
    ExpectModelConsistent(sched);
}

// After a move failed half-way the next pass pins every thread of the group to the model's CPU, also
// when the group has no move left to make (here its hole was taken meanwhile) and whatever a write
// back left in the files; once that succeeded, a pass pins it no more.
TEST_F(CompactionTest, GroupOfAFailedMoveIsPinnedFromTheModelByTheNextPass) {
    const simhost::Vm a = simhost::StartVm({"a", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm b = simhost::StartVm({"b", 2, "0-15", {}, {}, "0-15", ""});
    const simhost::Vm c = simhost::StartVm({"c", 2, "0-15", {}, {}, "0-15", ""});
    PlaceGroup(StoreDomain(a, 0), 0, 0, 2, {0, 1});
    PlaceGroup(StoreDomain(b, 0), 0, 4, 2, {0, 1});
    RefuseWrites(b.cgroupDir + "/vcpu1/cpuset.cpus");
    sched.ClusterCompaction();
    ASSERT_EQ(sched.groupMap.at(b.uuid + "_0_0_0").start, 4);
    RestoreWrites();
    PlaceGroup(StoreDomain(c, 0), 0, 2, 2, {0, 1});
    const std::string elsewhere = "8 9 10";  // as a failed write back would leave it
    WriteFile(b.cgroupDir + "/vcpu0/cpuset.cpus", elsewhere);
    WriteFile(b.cgroupDir + "/vcpu1/cpuset.cpus", elsewhere);

    LogCapture log;
    sched.ClusterCompaction();
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{});
    EXPECT_EQ(sched.groupMap.at(b.uuid + "_0_0_0").start, 4);
    EXPECT_EQ(VcpuFile(b, 0), "4");
    EXPECT_EQ(VcpuFile(b, 1), "5");

    WriteFile(b.cgroupDir + "/vcpu0/cpuset.cpus", elsewhere);
    sched.ClusterCompaction();
    EXPECT_EQ(VcpuFile(b, 0), elsewhere) << "pinned again although every write had succeeded";
    ExpectModelConsistent(sched);
}

// A cluster of CPUs 24-25 and 28-29 is taken whole by a 4-vCPU VM, and each vCPU gets one of its CPUs.
TEST_F(CompactionTest, SplitClusterIsTakenWholeAndPinnedToItsOwnCpus) {
    const simhost::Vm vm = simhost::StartVm({"split", 4, "24-31", {}, {}, "24-31", ""});
    // Goes through the normal choice of node and cluster instead of PlaceGroup, so the test also
    // covers where the VM is put.
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(domain.numaId, 2);
    const VmGroup& group = sched.groupMap.at(vm.uuid + "_2_6_0");
    EXPECT_EQ(group.start, 0);
    EXPECT_EQ(group.nrCpus, 4);
    ASSERT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(VcpuFile(vm, 0), "24");
    EXPECT_EQ(VcpuFile(vm, 1), "25");
    // Slot 2 is the third CPU of the cluster, 28. Adding the slot to the first CPU would give 26,
    // which belongs to cluster 7.
    EXPECT_EQ(VcpuFile(vm, 2), "28");
    EXPECT_EQ(VcpuFile(vm, 3), "29");
    std::vector<VmDomain> domains = sched.GetDomainsByUuid(vm.uuid);
    // The emulator is pinned in a step of its own, after the vCPUs, and gets the CPUs of the whole
    // group.
    sched.AssignEmulatorCpu_(domains);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), "24 25 28 29");
    ExpectModelConsistent(sched);
}

// A VM allowed only CPUs 28-29 of the split cluster is given slots 2-3 there.
TEST_F(CompactionTest, ForbiddenMaskOfASplitClusterFollowsItsCpus) {
    const simhost::Vm vm = simhost::StartVm({"narrow", 2, "28-29", {}, {}, "28-29", ""});
    VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(sched.groupMap.count(vm.uuid + "_2_6_0"), 1U);
    // Cluster 6 has CPUs 24, 25, 28 and 29 in slots 0 to 3, so CPUs 28-29 are slots 2-3. The
    // distance from the first CPU, 28 - 24 = 4, would already lie outside the four slots.
    EXPECT_EQ(sched.groupMap.at(vm.uuid + "_2_6_0").start, 2);
    ASSERT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(VcpuFile(vm, 0), "28");
    EXPECT_EQ(VcpuFile(vm, 1), "29");
    ExpectModelConsistent(sched);
}

// The query gives the CPU of each slot of a split cluster: slot 2 of cluster 6 is CPU 28.
TEST_F(CompactionTest, QueryOfASplitClusterGivesTheSlotsCpu) {
    const simhost::Vm vm = simhost::StartVm({"query", 2, "24-31", {}, {}, "24-31", ""});
    PlaceGroup(StoreDomain(vm, 2), 6, 2, 2, {0, 1});
    common::VmAffinityMap out;
    // The VM is asked for by name, while the answer is keyed by UUID and then by node.
    sched.GetAffinityInfo("query", out);
    const auto& vcpus = out.at(vm.uuid).domainAffinityMap.at(2).vcpuAffinityInfoMap;
    EXPECT_EQ(vcpus.at(0).cpuIdx, 28);
    EXPECT_EQ(vcpus.at(1).cpuIdx, 29);
    ExpectModelConsistent(sched);
}

}  // namespace
}  // namespace orv::test
