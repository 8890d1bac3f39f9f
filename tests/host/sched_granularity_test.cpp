// vCPU placement with two hardware threads per core (granularity 2) on the reference layout.
#include "sched_placement_support.h"

namespace orv::test {
namespace {

// Drives Assign and Unassign where each vCPU thread books two neighbouring slots and is pinned to
// the first of them. The base SetUp runs first, then smt is switched off and the granularity is
// checked, because the expected numbers depend on it. The helper builds a four-slot group by hand
// instead of calling Alloc, so it has to enter the group in groupMap, the domain and the cluster
// layer itself.
class GranularityTwo : public PlacementTest {
protected:
    void SetUp() override {
        PlacementTest::SetUp();
        sched::Args::smt = false;
        ASSERT_EQ(sched::ClusterSched::GetGranularity(), 2);
    }

    // One group of cluster 0, slots 0-3, for a VM of three vCPU threads.
    common::VmDomain& DomainWithOneFourSlotGroup(const simhost::Vm& vm) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        common::VmDomain chosen;
        EXPECT_EQ(sched.UpdateDomainInfo_(VmInfoOf(vm), used, chosen), 0U);
        // Later steps must work on the entry in domainMap; chosen is a local object that ends with
        // this helper.
        common::VmDomain& domain = sched.domainMap.at(vm.uuid + "_0");
        // Four slots at two per thread hold 4 / 2 = 2 threads, one fewer than a VM of three vCPUs
        // needs.
        common::VmGroup group{vm.uuid + "_0", vm.uuid + "_0_0_0", 0, 0, 0, 4, common::DynamicBitset(4), {}};
        sched.groupMap[group.id] = group;
        sched::ClusterSched::AddGroupToDomain(group, domain);
        sched::ClusterSched::AddGroupToClusterLayer(group, sched.numaClusterMap.at(0).at(0).layers[0]);
        return domain;
    }
};

TEST_F(GranularityTwo, ThirdThreadFindsNoRunAndTheFirstTwoStayPinned) {
    const simhost::Vm vm = simhost::StartVm({"v1", 3, "0-7", {}, {}, "", ""});
    common::VmDomain& domain = DomainWithOneFourSlotGroup(vm);
    const std::string thirdAtStart = ReadFile(vm.cgroupDir + "/vcpu2/cpuset.cpus");
    LogCapture log;
    // Threads 0 and 1 book slots 0-1 and 2-3. No pair is left for the third, so Assign returns 1
    // but keeps the two placements it has made.
    EXPECT_EQ(sched.Assign(domain), 1U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "0");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu1/cpuset.cpus"), "2");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu2/cpuset.cpus"), thirdAtStart);
    EXPECT_EQ(log.Messages("ERROR"),
              (std::vector<std::string>{"Assign failed. pid=" + std::to_string(vm.vcpuTids.at(2)) + ", retCode=1",
                                        "Assign failed. uuid=" + vm.uuid + ", numaId=0"}));
    const common::VmGroup& group = sched.groupMap.at(vm.uuid + "_0_0_0");
    // Two threads set all four bits, while each entity records just the first slot of its pair, 0
    // and 2.
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(group.usedBitmap), "1111");
    EXPECT_EQ(sched.entityMap.at(vm.vcpuTids.at(0)).idx, 0);
    EXPECT_EQ(sched.entityMap.at(vm.vcpuTids.at(1)).idx, 2);
    EXPECT_EQ(sched.entityMap.count(vm.vcpuTids.at(2)), 0U);
    ExpectModelConsistent(sched);
}

TEST_F(GranularityTwo, UnassignClearsEverySlotItsEntitiesBooked) {
    const simhost::Vm vm = simhost::StartVm({"v1", 2, "0-7", {}, {}, "", ""});
    common::VmDomain& domain = DomainWithOneFourSlotGroup(vm);
    ASSERT_EQ(sched.Assign(domain), 0U);
    sched.Unassign(domain);
    const common::VmGroup& group = sched.groupMap.at(vm.uuid + "_0_0_0");
    // Both slots of each pair must be cleared; clearing the entities' own idx 0 and 2 alone would
    // leave 0101.
    EXPECT_TRUE(group.usedBitmap.none());
    EXPECT_TRUE(group.entityPids.empty());
    EXPECT_TRUE(sched.entityMap.empty());
}

}  // namespace
}  // namespace orv::test
