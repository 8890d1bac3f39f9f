// The scheduler's host side, built from the reference host's sysfs, and the reset of all placements.
#include <gtest/gtest.h>

#include "sched_test_support.h"

namespace orv::test {
namespace {

using common::ClusterLayer;
using common::DynamicBitset;
using common::VmDomain;

// Builds the host model with InitClusterInfo, compares it with the reference topology, and checks
// that a reset takes every placement off it again. Settings such as the skipped CPUs have to be in
// place before InitClusterInfo runs. ExpectLayer checks a layer without groups; its bit text
// starts with slot 0, and a set bit is a slot that cannot be given out. The reset test compares
// the layers with a snapshot taken before anything was placed.
void ExpectLayer(const ClusterLayer& layer, uint16_t freeCpuNum, uint16_t cpuNum, const std::string& bits) {
    EXPECT_EQ(layer.freeCpuNum, freeCpuNum);
    EXPECT_EQ(layer.cpuNum, cpuNum);
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(layer.usedBitmap), bits);
    EXPECT_TRUE(layer.groups.empty());
}

class SchedModelTest : public ::testing::Test {
protected:
    // Members are built in this order, so the guard exists before the model and outlives it.
    SchedArgsGuard args;
    SchedModel sched;
};

TEST_F(SchedModelTest, ReferenceHostGivesTwoNodesOfTwoFreeClusters) {
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    ASSERT_EQ(sched.numaClusterMap.size(), 2U);
    const std::map<uint16_t, std::set<uint16_t>> clustersOfNode{{0, {0, 1}}, {1, {2, 3}}};
    for (const auto& [numaId, clusterIds] : clustersOfNode) {
        const auto& clusters = sched.numaClusterMap.at(numaId);
        ASSERT_EQ(clusters.size(), 2U);
        for (uint16_t clusterId : clusterIds) {
            const common::Cluster& cluster = clusters.at(clusterId);
            EXPECT_EQ(cluster.clusterId, clusterId);
            EXPECT_EQ(cluster.numaId, numaId);
            // Clusters hold four consecutive CPUs: cluster 2 runs from 2 * 4 = 8 to 2 * 4 + 3 =
            // 11.
            EXPECT_EQ(cluster.cpuSet, CpuRange(clusterId * 4, clusterId * 4 + 3));
            ASSERT_EQ(cluster.layers.size(), 1U);
            ExpectLayer(cluster.layers[0], 4, 4, "0000");
        }
        EXPECT_EQ(sched.GetNumaCpuCount(numaId), 8);
        EXPECT_EQ(sched.GetNumaTotalCpus(numaId), 8);
    }
    // The host has no node 2; both counts answer 0 for an unknown node.
    EXPECT_EQ(sched.GetNumaCpuCount(2), 0);
    EXPECT_EQ(sched.GetNumaTotalCpus(2), 0);
}

TEST_F(SchedModelTest, SkippedCpuIsTakenFromTheStart) {
    sched::Args::skippedCPUSet = "9";
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    // CPU 9 is slot 1 of cluster 2 (CPUs 8-11), so the second bit is set. The free count drops to
    // 3, while cpuNum stays 4.
    ExpectLayer(sched.numaClusterMap.at(1).at(2).layers[0], 3, 4, "0100");
    ExpectLayer(sched.numaClusterMap.at(1).at(3).layers[0], 4, 4, "0000");
    EXPECT_EQ(sched.GetNumaCpuCount(1), 8);  // skipped CPUs still count
}

TEST_F(SchedModelTest, GranularityIsOneWithSmtWhateverTheTopology) {
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    sched::Args::smt = true;
    EXPECT_EQ(sched::ClusterSched::GetGranularity(), 1);
    sched::Args::smt = false;
    EXPECT_EQ(sched::ClusterSched::GetGranularity(), 1);  // one thread per core on this host
}

TEST_F(SchedModelTest, DomainsByUuidAreCopiesOfEveryNode) {
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    VmDomain part;
    part.uuid = "u1";
    sched.domainMap["u1_0"] = part;
    part.numaId = 1;
    sched.domainMap["u1_1"] = part;
    part.uuid = "u2";
    // u2 shares node 1 with a part of u1, so a lookup that went by node would return it too.
    sched.domainMap["u2_1"] = part;
    std::vector<VmDomain> copies = sched.GetDomainsByUuid("u1");
    ASSERT_EQ(copies.size(), 2U);
    std::set<uint16_t> nodes;
    for (VmDomain& copy : copies) {
        nodes.insert(copy.numaId);
        // Changes the returned element; the stored u1_0 must still have no groups afterwards.
        copy.groups.insert("changed");
    }
    EXPECT_EQ(nodes, (std::set<uint16_t>{0, 1}));
    EXPECT_TRUE(sched.domainMap.at("u1_0").groups.empty());
    EXPECT_TRUE(sched.GetDomainsByUuid("u3").empty());
}

TEST_F(SchedModelTest, RestoreReturnsEveryLayerToItsStartUpState) {
    sched::Args::skippedCPUSet = "1";
    ASSERT_EQ(sched.InitClusterInfo(), 0U);
    // A copy, not a reference, so the placements below do not alter it. CPU 1 is already marked in
    // it, and a reset that simply cleared every bit would fail the comparison.
    const auto startUp = sched.numaClusterMap;
    // The five vCPUs of b are more than one cluster's four CPUs, so groups in more than one
    // cluster have to be undone.
    for (const auto& [uuid, vcpus] : std::map<std::string, size_t>{{"a", 3}, {"b", 5}, {"c", 2}}) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        VmDomain domain;
        ASSERT_EQ(sched.UpdateDomainInfo_(MakeVm(uuid, vcpus, CpuRange(0, 15), 100), used, domain), 0U);
        VmDomain& stored = sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId));
        ASSERT_EQ(sched.Alloc(stored), 0U);
        // Assign does not run here, so the traces it would leave are set by hand to give the reset
        // something to clear.
        stored.isAssigned = true;
        stored.assignedPids.insert(42);
    }
    common::VmGroup& group = sched.groupMap.begin()->second;
    // Puts one entity on the group's first slot, so the reset also meets a group that is in use.
    sched::ClusterSched::AddEntityToGroup(sched.GenEntity(100, static_cast<int16_t>(group.start)), 1, group);
    sched.overProvision = 0;  // so that the reset has to put it back

    sched.RestoreVmInfo_();

    ASSERT_EQ(sched.numaClusterMap.size(), startUp.size());
    for (const auto& [numaId, clusters] : startUp) {
        for (const auto& [clusterId, cluster] : clusters) {
            const common::Cluster& now = sched.numaClusterMap.at(numaId).at(clusterId);
            EXPECT_EQ(now.cpuSet, cluster.cpuSet);
            ASSERT_EQ(now.layers.size(), 1U);
            EXPECT_EQ(now.layers[0].freeCpuNum, cluster.layers[0].freeCpuNum) << clusterId;
            EXPECT_EQ(now.layers[0].cpuNum, cluster.layers[0].cpuNum) << clusterId;
            EXPECT_EQ(now.layers[0].usedBitmap, cluster.layers[0].usedBitmap) << clusterId;
            EXPECT_TRUE(now.layers[0].groups.empty()) << clusterId;
        }
    }
    EXPECT_EQ(sched.overProvision, 1);
    EXPECT_TRUE(sched.entityMap.empty());
    EXPECT_TRUE(sched.groupMap.empty());
    // The domains themselves survive with their vCPU lists; what goes is their placement.
    ASSERT_EQ(sched.domainMap.size(), 3U);
    for (const auto& [key, domain] : sched.domainMap) {
        EXPECT_FALSE(domain.isAssigned) << key;
        EXPECT_TRUE(domain.groups.empty()) << key;
        EXPECT_TRUE(domain.assignedPids.empty()) << key;
        // A key begins with the uuid, so its first letter tells which vCPU count to expect: 3 for
        // a, 5 for b, 2 for c.
        EXPECT_EQ(domain.vcpuPidMap.size(), key[0] == 'a' ? 3U : key[0] == 'b' ? 5U : 2U) << key;
    }
}

}  // namespace
}  // namespace orv::test
