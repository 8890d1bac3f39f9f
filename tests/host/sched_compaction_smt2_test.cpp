// Compaction with granularity 2 (smt2.host: the reference layout, CPUs 0-1, 2-3, ... are siblings).
#include "sched_compaction_support.h"

namespace orv::test {
namespace {

// Runs a compaction pass where each vCPU takes a whole core of two slots, then reads back the
// bitmap, the entity map and the cpuset file. Bitmaps print slot 0 first: the vCPU at slot 0 and
// the stale entity at slot 2 give "1111", so dropping the stale one must clear slots 2 and 3
// together and leave "1100".
TEST_F(CompactionTest, DroppedEntityClearsTheSlotsOfItsWholeCore) {
    sched::Args::smt = false;
    ASSERT_EQ(sched::ClusterSched::GetGranularity(), 2);
    const simhost::Vm vm = simhost::StartVm({"smt", 1, "0-7", {}, {}, "0-7", ""});
    common::VmDomain& domain = StoreDomain(vm, 0);
    common::VmGroup& group = PlaceGroup(domain, 0, 0, 4, {0});
    const int32_t stale = 99999;
    sched::ClusterSched::AddEntityToGroup(sched.GenEntity(stale, 2), 2, group);
    ASSERT_EQ(common::Bitset::DynamicBitsetToStr(group.usedBitmap), "1111");
    sched.ClusterCompaction();
    const common::VmGroup& kept = sched.groupMap.at(vm.uuid + "_0_0_0");
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(kept.usedBitmap), "1100");
    EXPECT_EQ(kept.entityPids, std::set<int32_t>{vm.vcpuTids.at(0)});
    EXPECT_EQ(sched.entityMap.count(stale), 0U);
    ExpectModelConsistent(sched);
}

// A moved group books its entities' whole cores from their new slots.
TEST_F(CompactionTest, MovedGroupBooksTheWholeCoreOfItsEntity) {
    sched::Args::smt = false;
    const simhost::Vm vm = simhost::StartVm({"smt", 1, "0-7", {}, {}, "0-7", ""});
    // The vCPU sits at slot 2, so the free pair 0-1 below it is a whole core that the group can
    // slide into.
    PlaceGroup(StoreDomain(vm, 0), 0, 2, 2, {0});
    sched.ClusterCompaction();
    const common::VmGroup& group = sched.groupMap.at(vm.uuid + "_0_0_0");
    EXPECT_EQ(group.start, 0);
    EXPECT_EQ(common::Bitset::DynamicBitsetToStr(group.usedBitmap), "1100");
    EXPECT_EQ(VcpuFile(vm, 0), "0");
    ExpectModelConsistent(sched);
}

}  // namespace
}  // namespace orv::test
