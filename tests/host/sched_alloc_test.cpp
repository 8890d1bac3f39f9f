// NUMA choice and allocation on the reference layout (node 0: clusters 0 = CPUs 0-3 and
// 1 = CPUs 4-7; node 1: clusters 2 = CPUs 8-11 and 3 = CPUs 12-15), run on its two-threads-per-core
// variant so that one table covers granularity 1 (smt on) and 2 (smt off).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sched_test_support.h"
#include "unit/log_capture.h"
#include "util/string_util.h"

namespace orv::test {
namespace {

using common::VmDomain;
using common::VmInfo;

struct VmSpec {
    std::string uuid;
    std::vector<std::set<uint16_t>> vcpuCpus;  // pinning of each vCPU
};

VmSpec Vm(const std::string& uuid, size_t vcpus, const std::set<uint16_t>& cpus = CpuRange(0, 15)) {
    return {uuid, std::vector<std::set<uint16_t>>(vcpus, cpus)};
}

struct ExpectedGroup {
    uint16_t clusterId;
    int32_t start;
    int32_t nrCpus;
};

struct ExpectedPlacement {
    uint32_t status;  // of the NUMA choice and domain creation
    uint16_t numaId;
    std::vector<ExpectedGroup> groups;
};

struct AllocCase {
    const char* name;
    bool smt;
    std::string skippedCpus;
    std::vector<VmSpec> placedBefore;  // chosen and allocated one after the other
    std::vector<VmSpec> onePass;       // chosen together in one pass, then allocated in order
    std::vector<ExpectedPlacement> expected;
};

const std::set<uint16_t> NODE0 = CpuRange(0, 7);

const AllocCase ALLOC_CASES[] = {
    {"TwoVcpusOnEmptyHostTakeStartOfCluster0", true, "", {}, {Vm("A", 2)}, {{0, 0, {{0, 0, 2}}}}},
    {"SecondVmGoesToFullerNodeAndNextClusterWithRoom", true, "", {Vm("A", 2)}, {Vm("B", 3)}, {{0, 0, {{1, 0, 3}}}}},
    {"SixVcpusTakeCluster0WholeThenTwoSlotsOfCluster1", true, "", {}, {Vm("A", 6)}, {{0, 0, {{0, 0, 4}, {1, 0, 2}}}}},
    {"NineVcpusFitNoNode", true, "", {}, {Vm("A", 9)}, {{16, 0, {}}}},
    {"ThreeVcpusAvoidNodeWithSixUsed", true, "", {Vm("A", 6)}, {Vm("B", 3)}, {{0, 1, {{2, 0, 3}}}}},
    {"TwoVcpusStillFitNodeWithSixUsed", true, "", {Vm("A", 6)}, {Vm("B", 2)}, {{0, 0, {{1, 2, 2}}}}},
    {"VcpusOnDisjointNodesHaveNoNode", true, "", {}, {{"A", {CpuRange(0, 7), CpuRange(8, 15)}}}, {{16, 0, {}}}},
    {"TwoFiveVcpuVmsInOnePassCountAgainstEachOther",
     true,
     "",
     {},
     {Vm("A", 5), Vm("B", 5)},
     {{0, 0, {{0, 0, 4}, {1, 0, 1}}}, {0, 1, {{2, 0, 4}, {3, 0, 1}}}}},
    {"GranularityTwoBooksTwoSlotsPerVcpu", false, "", {}, {Vm("A", 3)}, {{0, 0, {{0, 0, 4}, {1, 0, 2}}}}},
    {"CpuMaskOfCpus5And6GivesCluster1Slot1", true, "", {}, {Vm("A", 2, {5, 6})}, {{0, 0, {{1, 1, 2}}}}},
    {"ClusterWithSkippedCpuIsNeverTakenWhole", true, "1", {}, {Vm("A", 4, NODE0)}, {{0, 0, {{1, 0, 4}}}}},
    {"ClusterWithSkippedCpuServesRunAfterIt", true, "1", {}, {Vm("A", 2, NODE0)}, {{0, 0, {{0, 2, 2}}}}},
};

std::string GroupIdOf(const std::string& uuid, uint16_t numaId, uint16_t clusterId) {
    return uuid + "_" + std::to_string(numaId) + "_" + std::to_string(clusterId) + "_0";
}

class AllocTable : public ::testing::TestWithParam<AllocCase> {
protected:
    void SetUp() override {
        sched::Args::smt = GetParam().smt;
        sched::Args::skippedCPUSet = GetParam().skippedCpus;
        ASSERT_EQ(sched.InitClusterInfo(), 0U);
    }

    uint32_t Place(const VmSpec& spec, sched::NumaUsedCpuMap& used, int32_t firstTid, VmDomain& domain) {
        const VmInfo vm = MakeVm(spec.uuid, spec.vcpuCpus, firstTid);
        const uint32_t status = sched.UpdateDomainInfo_(vm, used, domain);
        if (status == 0) {
            EXPECT_EQ(sched.Alloc(sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId))), 0U);
        }
        return status;
    }

    SchedArgsGuard args;
    SchedModel sched;
};

TEST_P(AllocTable, ChoosesNodeAndGroups) {
    const AllocCase& c = GetParam();
    int32_t tid = 1000;
    for (const VmSpec& spec : c.placedBefore) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        VmDomain domain;
        ASSERT_EQ(Place(spec, used, tid, domain), 0U);
        tid += 100;
    }
    LogCapture log;
    sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
    std::vector<uint32_t> statuses;
    std::vector<VmDomain> chosen(c.onePass.size());
    for (size_t i = 0; i < c.onePass.size(); ++i) {
        statuses.push_back(
            sched.UpdateDomainInfo_(MakeVm(c.onePass[i].uuid, c.onePass[i].vcpuCpus, tid), used, chosen[i]));
        tid += 100;
    }
    std::vector<std::string> expectedInfo;
    for (size_t i = 0; i < c.onePass.size(); ++i) {
        const ExpectedPlacement& want = c.expected[i];
        const std::string uuid = c.onePass[i].uuid;
        ASSERT_EQ(statuses[i], want.status) << uuid;
        if (want.status != 0) {
            EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"No suitable numa for vm. uuid=" + uuid});
            EXPECT_TRUE(sched.GetDomainsByUuid(uuid).empty());
            continue;
        }
        ASSERT_EQ(chosen[i].numaId, want.numaId) << uuid;
        VmDomain& stored = sched.domainMap.at(common::DomainKey(uuid, want.numaId));
        ASSERT_EQ(sched.Alloc(stored), 0U) << uuid;
        std::set<std::string> ids;
        for (const ExpectedGroup& g : want.groups) {
            const std::string id = GroupIdOf(uuid, want.numaId, g.clusterId);
            ids.insert(id);
            ASSERT_EQ(sched.groupMap.count(id), 1U) << id;
            EXPECT_EQ(sched.groupMap.at(id).start, g.start) << id;
            EXPECT_EQ(sched.groupMap.at(id).nrCpus, g.nrCpus) << id;
            expectedInfo.push_back("Allocated clusterId=" + std::to_string(g.clusterId) +
                                   ", allocNum=" + std::to_string(g.nrCpus) + ", layerId=0");
        }
        EXPECT_EQ(stored.groups, ids);
        const std::string idList = common::StringUtil::SetToStr(ids, ", ");
        expectedInfo.push_back("Allocate domain={\"uuid\":\"" + uuid + "\",\"numaId\":" + std::to_string(want.numaId) +
                               ",\"tgid\":0,\"ioThreadIds\":[],\"groups\":" + idList +
                               "} successfully, group=" + idList);
    }
    EXPECT_EQ(log.Messages("INFO"), expectedInfo);
    std::vector<common::DynamicBitset> skipped;
    if (!c.skippedCpus.empty()) {
        skipped.push_back(common::Bitset::GenDynamicBitSetByArea(4, 1, 1));  // CPU 1 is slot 1 of cluster 0
    }
    ExpectModelConsistent(sched, skipped);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocTable, ::testing::ValuesIn(ALLOC_CASES),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return info.param.name; });

class AllocModel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sched.InitClusterInfo(), 0U); }

    // Chooses a node for the VM, stores its domain and returns the stored entry.
    VmDomain& Choose(const VmInfo& vm) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        VmDomain domain;
        EXPECT_EQ(sched.UpdateDomainInfo_(vm, used, domain), 0U);
        return sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId));
    }

    SchedArgsGuard args;
    SchedModel sched;
};

// Node 0 may use CPUs 0-4 and 6: cluster 0 is granted whole, then cluster 1 has no run of 2 left.
VmInfo VmThatFailsPartWay() {
    return MakeVm("P", 6, {0, 1, 2, 3, 4, 6}, 500);
}

TEST_F(AllocModel, FailurePartWayGivesBackWhatThisCallGranted) {
    VmDomain& stored = Choose(VmThatFailsPartWay());
    LogCapture log;
    EXPECT_EQ(sched.Alloc(stored), 1U);
    EXPECT_TRUE(stored.groups.empty());
    EXPECT_TRUE(sched.groupMap.empty());
    EXPECT_EQ(sched.numaClusterMap.at(0).at(0).layers[0].freeCpuNum, 4);
    const std::vector<std::string> errors = log.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0],
              "Allocate domain={\"uuid\":\"P\",\"numaId\":0,\"tgid\":0,\"ioThreadIds\":[],"
              "\"groups\":[]} failed, no enough cpu, numa=0");
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"overProvision=1, can't raise up again."});
    ExpectModelConsistent(sched);
}

TEST_F(AllocModel, FailedAllocOnADroppedCopyLeavesNoSlotBooked) {
    sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
    VmDomain copy;
    ASSERT_EQ(sched.UpdateDomainInfo_(VmThatFailsPartWay(), used, copy), 0U);
    EXPECT_EQ(sched.Alloc(copy), 1U);
    // The copy is dropped here, as the caller of a failed allocation does.
    EXPECT_TRUE(sched.groupMap.empty());
    EXPECT_TRUE(sched.numaClusterMap.at(0).at(0).layers[0].groups.empty());
    ExpectModelConsistent(sched);
}

TEST_F(AllocModel, FailurePartWayKeepsGroupsHeldBefore) {
    VmDomain& stored = Choose(MakeVm("K", 2, CpuRange(0, 7), 600));
    ASSERT_EQ(stored.numaId, 0);
    ASSERT_EQ(sched.Alloc(stored), 0U);
    const std::set<std::string> heldBefore = stored.groups;
    // Six more vCPU threads: cluster 1 is granted whole, then no cluster is left for the last two.
    for (int32_t tid = 700; tid < 706; ++tid) {
        stored.vcpuPidMap[tid] = static_cast<uint16_t>(tid - 698);
    }
    EXPECT_EQ(sched.Alloc(stored), 1U);
    EXPECT_EQ(stored.groups, heldBefore);
    EXPECT_EQ(sched.groupMap.size(), 1U);
    EXPECT_EQ(sched.numaClusterMap.at(0).at(1).layers[0].freeCpuNum, 4);
    ExpectModelConsistent(sched);
}

TEST_F(AllocModel, RetryOfDomainThatKeptItsGroupsBooksNothingTwice) {
    VmDomain& stored = Choose(MakeVm("R", 3, CpuRange(0, 15), 900));
    ASSERT_EQ(sched.Alloc(stored), 0U);
    const std::set<std::string> groups = stored.groups;
    const uint16_t freeBefore = sched.numaClusterMap.at(0).at(0).layers[0].freeCpuNum;
    // Still unassigned (a vCPU was not placed): the next pass allocates it again.
    EXPECT_EQ(sched.Alloc(stored), 0U);
    EXPECT_EQ(stored.groups, groups);
    EXPECT_EQ(sched.numaClusterMap.at(0).at(0).layers[0].freeCpuNum, freeBefore);
    EXPECT_EQ(sched.groupMap.size(), 1U);
    ExpectModelConsistent(sched);
}

TEST_F(AllocModel, VmThatHasADomainKeepsItsNodeInLaterScans) {
    const VmInfo placed = MakeVm("S", 3, CpuRange(0, 15), 100);
    VmDomain& stored = Choose(placed);
    ASSERT_EQ(stored.numaId, 0);
    ASSERT_EQ(sched.Alloc(stored), 0U);
    // Node 0 fills up with another VM; a later scan that counted S again would send it to node 1.
    VmDomain& other = Choose(MakeVm("O", 5, CpuRange(0, 7), 200));
    ASSERT_EQ(other.numaId, 0);
    ASSERT_EQ(sched.Alloc(other), 0U);
    const sched::NumaUsedCpuMap usedBefore = sched.GetNumaUsedCpuMap();
    sched.UpdateDomainInfos_({{"S", placed}});
    EXPECT_EQ(sched.GetDomainsByUuid("S").size(), 1U);
    EXPECT_EQ(sched.domainMap.count("S_1"), 0U);
    sched::NumaUsedCpuMap used = usedBefore;
    VmDomain domain;
    EXPECT_EQ(sched.UpdateDomainInfo_(placed, used, domain), 0U);
    EXPECT_EQ(domain.numaId, 0);
    EXPECT_EQ(used, usedBefore);
    ExpectModelConsistent(sched);
}

TEST_F(AllocModel, CpuMaskIsWhatEveryVcpuMayUse) {
    VmDomain& stored = Choose(MakeVm("M", {CpuRange(0, 5), CpuRange(2, 7)}, 100));
    EXPECT_EQ(common::Bitset::GetDynamicBitsetAreaSet(stored.cpuMask), CpuRange(2, 5));
}

// vCPUs are visited in ascending order: a thread id two of them report is the later one's.
TEST_F(AllocModel, ThreadIdSharedByTwoVcpusBelongsToTheLaterOne) {
    VmInfo vm = MakeVm("T", 3, CpuRange(0, 7), 100);
    vm.vcpuMap.at(2).tid = vm.vcpuMap.at(1).tid;
    VmDomain& stored = Choose(vm);
    EXPECT_EQ(stored.vcpuPidMap, (std::map<int32_t, uint16_t>{{100, 0}, {101, 2}}));
}

// Without smt, a topology whose thread count could not be read gives granularity 0.
TEST_F(AllocModel, GranularityZeroAllocatesNothing) {
    VmDomain& stored = Choose(MakeVm("Z", 2, CpuRange(0, 15), 100));
    std::ofstream("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list") << "unreadable\n";
    sched::acquire::CpuHelper::GetInstance().GenCpuTopology();
    sched::Args::smt = false;
    ASSERT_EQ(sched::ClusterSched::GetGranularity(), 0);
    LogCapture log;
    EXPECT_EQ(sched.Alloc(stored), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Get granularity failed."});
    EXPECT_TRUE(stored.groups.empty());
    EXPECT_TRUE(sched.groupMap.empty());
}

TEST_F(AllocModel, GranularityIsTheCoreWidthWithoutSmt) {
    sched::Args::smt = false;
    EXPECT_EQ(sched::ClusterSched::GetGranularity(), 2);
    sched::Args::smt = true;
    EXPECT_EQ(sched::ClusterSched::GetGranularity(), 1);
}

// With two slots per vCPU the NUMA choice still weighs vCPUs against the node's CPUs; only the
// allocation counts slots, and refuses the need that exceeds the node.
TEST_F(AllocModel, NumaChoiceCountsVcpusWhileAllocationCountsSlots) {
    sched::Args::smt = false;
    LogCapture log;
    VmDomain& stored = Choose(MakeVm("G", 5, CpuRange(0, 15), 100));
    EXPECT_EQ(stored.numaId, 0);
    EXPECT_EQ(sched.Alloc(stored), 1U);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"domain nr=10 over numa cpu. numa=0, total=8"});
    EXPECT_TRUE(stored.groups.empty());
    EXPECT_TRUE(sched.groupMap.empty());
}

TEST_F(AllocModel, AssignedDomainAllocatesNothing) {
    VmDomain& stored = Choose(MakeVm("D", 2, CpuRange(0, 15), 100));
    stored.isAssigned = true;
    EXPECT_EQ(sched.Alloc(stored), 0U);
    EXPECT_TRUE(stored.groups.empty());
    EXPECT_TRUE(sched.groupMap.empty());
}

TEST_F(AllocModel, FreeOfUnknownGroupsOnlyEmptiesTheDomain) {
    VmDomain& placed = Choose(MakeVm("A", 2, CpuRange(0, 15), 100));
    ASSERT_EQ(sched.Alloc(placed), 0U);
    VmDomain stranger = placed;
    stranger.uuid = "Z";
    stranger.groups = {"Z_0_0_0", "Z_0_1_0"};
    sched.Free(stranger);
    EXPECT_TRUE(stranger.groups.empty());
    EXPECT_EQ(sched.groupMap.size(), 1U);
    EXPECT_EQ(sched.numaClusterMap.at(0).at(0).layers[0].freeCpuNum, 2);
}

TEST_F(AllocModel, FreeReleasesEveryGroupOfTheDomain) {
    VmDomain& stored = Choose(MakeVm("A", 6, CpuRange(0, 15), 100));
    ASSERT_EQ(sched.Alloc(stored), 0U);
    ASSERT_EQ(stored.groups.size(), 2U);
    sched.Free(stored);
    EXPECT_TRUE(stored.groups.empty());
    EXPECT_TRUE(sched.groupMap.empty());
    for (const auto& [clusterId, cluster] : sched.numaClusterMap.at(0)) {
        EXPECT_EQ(cluster.layers[0].freeCpuNum, 4) << clusterId;
        EXPECT_TRUE(cluster.layers[0].usedBitmap.none()) << clusterId;
    }
}

}  // namespace
}  // namespace orv::test
