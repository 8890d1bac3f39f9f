// Clusters with gaps in their CPU numbers (cluster 0 = CPUs 0 and 2, cluster 1 = CPUs 1 and 3):
// a number in a cluster's span that is not one of its CPUs is never given out as a slot.
#include <gtest/gtest.h>

#include <tuple>

#include "sched_test_support.h"

namespace orv::test {
namespace {

TEST(GappedClusters, NumbersBetweenAClustersCpusAreNoSlots) {
    SchedArgsGuard args;
    SchedModel sched;
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    const common::ClusterLayer& layer = sched.numaClusterMap.at(0).at(0).layers[0];
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(layer.usedBitmap), "010");
    EXPECT_EQ(layer.freeCpuNum, 2);
    // uuid, expected group id and start; D finds no slot: CPU 3 is not allowed and the rest is taken.
    const std::vector<std::tuple<std::string, std::string, int32_t>> expected{
        {"A", "A_0_0_0", 0}, {"B", "B_0_0_0", 2}, {"C", "C_0_1_0", 0}, {"D", "", -1}};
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
    ExpectModelConsistent(
        sched, {common::Bitset::GenDynamicBitSetByArea(3, 1, 1), common::Bitset::GenDynamicBitSetByArea(3, 1, 1)});
}

}  // namespace
}  // namespace orv::test
