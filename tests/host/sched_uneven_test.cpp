// Clusters whose CPU count differs from that of CPU 0's cluster: node 0 holds clusters 0
// (CPUs 0-3) and 1 (CPUs 4-9), node 1 holds clusters 2 (CPUs 10-11) and 3 (CPUs 12-15).
// Every group must stay inside its own cluster and off every other group's slots.
#include <gtest/gtest.h>

#include "sched_placement_support.h"

namespace orv::test {
namespace {

using common::VmDomain;

// One VM to place and the outcome expected for it. allocStatus is the exact return value of Alloc,
// and an empty groups list means that nothing may be booked.
struct UnevenVm {
    std::string uuid;
    size_t vcpus;
    std::set<uint16_t> cpus;
    uint32_t allocStatus;
    std::vector<std::tuple<uint16_t, int32_t, int32_t>> groups;  // cluster, start, slots
};

struct UnevenCase {
    const char* name;
    std::vector<UnevenVm> vms;  // placed one after the other
};

// Starts count slots within a cluster, not host CPUs. In the first case A takes slots 0-1 of
// cluster 1, B takes 2-4 and C takes 5, so D finds all six taken and Alloc returns 1. In the
// second, ten vCPUs use the four slots of cluster 0 and the six of cluster 1. In the third, A
// fills cluster 2, so B lands in cluster 3 although its pinning also covers cluster 2.
const UnevenCase UNEVEN_CASES[] = {
    {"LargerClusterFillsToItsLastSlotWithoutOverlap",
     {{"A", 2, CpuRange(4, 9), 0, {{1, 0, 2}}},
      {"B", 3, CpuRange(4, 9), 0, {{1, 2, 3}}},
      {"C", 1, CpuRange(4, 9), 0, {{1, 5, 1}}},
      {"D", 1, CpuRange(4, 9), 1, {}}}},
    {"LargerClusterIsTakenWholeForANeedThatCoversIt", {{"A", 10, CpuRange(0, 9), 0, {{0, 0, 4}, {1, 0, 6}}}}},
    {"SmallClusterIsTakenWholeAndNeverRunPast",
     {{"A", 2, CpuRange(10, 11), 0, {{2, 0, 2}}}, {"B", 1, CpuRange(10, 13), 0, {{3, 0, 1}}}}},
};

class UnevenClusters : public ::testing::TestWithParam<UnevenCase> {
protected:
    // Declared before the scheduler and therefore destroyed after it, so the settings are put back
    // only once the scheduler is gone.
    SchedArgsGuard args;
    SchedModel sched;
};

TEST_P(UnevenClusters, GroupsStayInsideTheirCluster) {
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    int32_t tid = 100;
    for (const UnevenVm& vm : GetParam().vms) {
        // Read again for each VM, after the earlier ones have been allocated.
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        VmDomain domain;
        ASSERT_EQ(sched.UpdateDomainInfo_(MakeVm(vm.uuid, vm.vcpus, vm.cpus, tid), used, domain), 0U) << vm.uuid;
        // Steps of 100 keep the thread ids of the VMs apart, as the largest VM here has ten vCPUs;
        // entityMap is keyed by thread id.
        tid += 100;
        // Alloc is given the model's own entry by reference, not the local copy, because the
        // consistency check reads the groups from domainMap.
        VmDomain& stored = sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId));
        EXPECT_EQ(sched.Alloc(stored), vm.allocStatus) << vm.uuid;
        ASSERT_EQ(stored.groups.size(), vm.groups.size()) << vm.uuid;
        for (const auto& [clusterId, start, slots] : vm.groups) {
            const std::string id = common::GroupId(stored.uuid + "_" + std::to_string(stored.numaId), clusterId, 0);
            ASSERT_EQ(sched.groupMap.count(id), 1U) << id;
            EXPECT_EQ(sched.groupMap.at(id).start, start) << id;
            EXPECT_EQ(sched.groupMap.at(id).nrCpus, slots) << id;
        }
        // Checked after each VM, including one whose allocation failed: a refused request must not
        // leave slots booked.
        ExpectModelConsistent(sched);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnevenClusters, ::testing::ValuesIn(UNEVEN_CASES),
                         [](const ::testing::TestParamInfo<UnevenCase>& info) { return info.param.name; });

// Placement, not only allocation, reaches the slots past CPU 0's cluster size.
class UnevenPlacement : public PlacementTest {};

TEST_F(UnevenPlacement, EveryVcpuOfAVmFillingTheLargerClusterIsPinned) {
    const simhost::Vm vm = simhost::StartVm({"v1", 6, "4-9", {}, {}, "", ""});
    common::VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(domain.groups.size(), 1U);
    EXPECT_EQ(sched.Assign(domain), 0U);
    // A set drops duplicates, so six entries prove that no two vCPUs share a CPU. CPUs 8 and 9 are
    // slots 4 and 5 of their cluster, which a limit of four slots would never reach.
    std::set<std::string> pinned;
    for (int vcpu = 0; vcpu < 6; ++vcpu) {
        pinned.insert(ReadFile(vm.cgroupDir + "/vcpu" + std::to_string(vcpu) + "/cpuset.cpus"));
    }
    EXPECT_EQ(pinned, (std::set<std::string>{"4", "5", "6", "7", "8", "9"}));
    ExpectModelConsistent(sched);
}

TEST(UnevenClusterModel, EveryClusterGetsMasksOfItsOwnSize) {
    SchedModel sched;
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    // Confirms the premise of the test: the global size is 4, while cluster 1 has six CPUs and
    // cluster 2 only two. Code that used the global size for every cluster would fail below.
    ASSERT_EQ(sched::acquire::CpuHelper::CLUSTER_CPU_NUM, 4);
    // Maps each cluster id to its node and its CPU count.
    const std::map<uint16_t, std::pair<uint16_t, uint16_t>> sizeOfCluster{
        {0, {0, 4}}, {1, {0, 6}}, {2, {1, 2}}, {3, {1, 4}}};
    for (const auto& [clusterId, nodeAndSize] : sizeOfCluster) {
        const common::ClusterLayer& layer = sched.numaClusterMap.at(nodeAndSize.first).at(clusterId).layers[0];
        EXPECT_EQ(layer.cpuNum, nodeAndSize.second) << clusterId;
        EXPECT_EQ(layer.freeCpuNum, nodeAndSize.second) << clusterId;
        EXPECT_EQ(layer.usedBitmap.size(), nodeAndSize.second) << clusterId;
    }
    EXPECT_EQ(sched.GetNumaCpuCount(0), 10);
}

}  // namespace
}  // namespace orv::test
