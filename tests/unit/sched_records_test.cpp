// The scheduler's records and the bookkeeping that needs no host.
#include <gtest/gtest.h>

#include "common/vm_domain.h"
#include "log_capture.h"
#include "orvd/cluster_sched/cluster_sched.h"

namespace orv::test {
namespace {

using common::Bitset;
using common::ClusterLayer;
using common::DynamicBitset;
using common::VmDomain;
using common::VmEntity;
using common::VmGroup;
using sched::ClusterSched;

// Both lists print in ascending order although they are filled in reverse, so {2, 1} becomes [1,
// 2]. The separator is a comma and a blank, and group ids stay bare.
TEST(VmDomainText, ListsIdsAndGroupsWithOnlyTheUuidQuoted) {
    VmDomain domain;
    domain.uuid = "u1";
    domain.numaId = 1;
    domain.tgid = 4242;
    domain.ioThreadIds = {2, 1};
    domain.groups = {"u1_1_3_0", "u1_1_2_0"};
    EXPECT_EQ(domain.ToStr(),
              "{\"uuid\":\"u1\",\"numaId\":1,\"tgid\":4242,\"ioThreadIds\":[1, 2],\"groups\":[u1_1_2_0, u1_1_3_0]}");
    domain.ioThreadIds.clear();
    domain.groups.clear();
    EXPECT_EQ(domain.ToStr(), "{\"uuid\":\"u1\",\"numaId\":1,\"tgid\":4242,\"ioThreadIds\":[],\"groups\":[]}");
}

TEST(LayerBookkeeping, GroupIsBookedAndReleasedExactly) {
    ClusterLayer layer{4, 4, DynamicBitset(4), {}};
    // Copied before booking, so that the release can be measured against the untouched layer.
    const ClusterLayer fresh = layer;
    VmGroup group;
    group.id = "u1_0_0_0";
    group.start = 1;
    group.nrCpus = 2;
    // Start 1 and nrCpus 2 take slots 1 and 2, giving "0110", and leave 4 - 2 = 2 CPUs free.
    ClusterSched::AddGroupToClusterLayer(group, layer);
    EXPECT_EQ(layer.freeCpuNum, 2);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(layer.usedBitmap), "0110");
    EXPECT_EQ(layer.groups, std::set<std::string>{"u1_0_0_0"});
    ClusterSched::DelGroupFromClusterLayer(group, layer);
    EXPECT_EQ(layer.freeCpuNum, fresh.freeCpuNum);
    EXPECT_EQ(layer.usedBitmap, fresh.usedBitmap);
    EXPECT_EQ(layer.groups, fresh.groups);
}

TEST(EntityBookkeeping, EntityBooksGranularitySlotsFromItsIndex) {
    VmGroup group;
    group.usedBitmap = DynamicBitset(4);
    // The index 2 is itself the first slot, not a multiple of the granularity: with granularity 2
    // the thread takes slots 2 and 3.
    ClusterSched::AddEntityToGroup(VmEntity{101, 2}, 2, group);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(group.usedBitmap), "0011");
    EXPECT_EQ(group.entityPids, std::set<int32_t>{101});
}

TEST(EntityBookkeeping, RunPastTheBitmapIsLoggedButThreadIsStillListed) {
    LogCapture log;
    VmGroup group;
    group.usedBitmap = DynamicBitset(4);
    // Index 3 with granularity 2 would need slots 3 and 4, but the last slot is 3. Nothing is
    // booked, not even slot 3; the 4 in the message is the end of that run.
    ClusterSched::AddEntityToGroup(VmEntity{102, 3}, 2, group);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(group.usedBitmap), "0000");
    EXPECT_EQ(group.entityPids, std::set<int32_t>{102});
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"End value out of range for uint16_t in range: 4"});
}

TEST(PinnedThreadBookkeeping, UnassignForgetsTheFirstDomainsThreadsInEveryDomain) {
    VmDomain first;
    first.tgid = 300;
    first.ioThreadIds = {1, 2};
    first.assignedPids = {300, 1, 2};
    VmDomain second = first;
    second.numaId = 1;
    second.assignedPids = {300, 2, 7};
    std::vector<VmDomain> domains{first, second};
    // Threads 1 and 2 go from both domains. The second never held 1, which does no harm, and its 7
    // stays because it is not an io thread id.
    ClusterSched::UnAssignIoThreadsCpu_(domains);
    EXPECT_EQ(domains[0].assignedPids, std::set<int32_t>{300});
    EXPECT_EQ(domains[1].assignedPids, (std::set<int32_t>{300, 7}));
    ClusterSched::UnAssignEmulatorCpu_(domains);
    EXPECT_TRUE(domains[0].assignedPids.empty());
    EXPECT_EQ(domains[1].assignedPids, std::set<int32_t>{7});
}

}  // namespace
}  // namespace orv::test
