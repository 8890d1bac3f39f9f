// Clusters with gaps in their CPU numbers (cluster 0 = CPUs 0 and 2, cluster 1 = CPUs 1 and 3):
// slot k is the k-th CPU of the cluster, so a number between its CPUs is never given out.
#include <gtest/gtest.h>

#include <tuple>

#include "sched_test_support.h"

namespace orv::test {
namespace {

TEST(GappedClusters, EachCpuOfAClusterIsOneSlot) {
    SchedArgsGuard args;
    SchedModel sched;
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    const common::ClusterLayer& layer = sched.numaClusterMap.at(0).at(0).layers[0];
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(layer.usedBitmap), "00");
    EXPECT_EQ(layer.freeCpuNum, 2);
    // uuid, expected group id and start (slot 1 of cluster 0 is CPU 2); D finds no slot: CPU 3 is
    // not allowed and the rest is taken.
    const std::vector<std::tuple<std::string, std::string, int32_t>> expected{
        {"A", "A_0_0_0", 0}, {"B", "B_0_0_0", 1}, {"C", "C_0_1_0", 0}, {"D", "", -1}};
    for (const auto& [uuid, groupId, start] : expected) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        common::VmDomain domain;
        ASSERT_EQ(sched.UpdateDomainInfo_(MakeVm(uuid, 1, {0, 1, 2}, 100), used, domain), 0U);
        common::VmDomain& stored = sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId));
        if (groupId.empty()) {
            EXPECT_EQ(sched.Alloc(stored), 1U) << uuid;
            continue;
        }
        ASSERT_EQ(sched.Alloc(stored), 0U) << uuid;
        ASSERT_EQ(stored.groups, std::set<std::string>{groupId});
        EXPECT_EQ(sched.groupMap.at(groupId).start, start) << uuid;
    }
    ExpectModelConsistent(sched);
}

}  // namespace
}  // namespace orv::test
