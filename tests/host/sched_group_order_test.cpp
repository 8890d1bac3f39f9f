// vCPU threads fill a domain's groups in the text order of their ids: on a node of clusters
// 2 (CPUs 0-3) and 10 (CPUs 4-7), the group of cluster 10 comes first.
#include "sched_placement_support.h"

namespace orv::test {
namespace {

TEST_F(PlacementTest, GroupsAreFilledInTheTextOrderOfTheirIds) {
    const simhost::Vm vm = simhost::StartVm({"v1", 6, "0-7", {}, {}, "", ""});
    common::VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(domain.groups, (std::set<std::string>{vm.uuid + "_0_10_0", vm.uuid + "_0_2_0"}));
    ASSERT_EQ(sched.groupMap.at(vm.uuid + "_0_10_0").nrCpus, 2);
    ASSERT_EQ(sched.Assign(domain), 0U);
    // Threads in ascending id: vCPUs 0 and 1 take cluster 10's two slots, the rest cluster 2.
    const std::vector<std::string> expected{"4", "5", "0", "1", "2", "3"};
    for (size_t v = 0; v < expected.size(); ++v) {
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu" + std::to_string(v) + "/cpuset.cpus"), expected[v]) << v;
    }
    ExpectModelConsistent(sched);
}

}  // namespace
}  // namespace orv::test
