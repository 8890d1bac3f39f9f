#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvd/acquire/libvirt_helper/libvirt_helper.h"

namespace orv::sched::acquire {
namespace {

using orv::common::VmInfo;
using orv::common::VmInfoMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Records for the same uuid differ in nothing but the pid, so the pid tells which of two records
// survived.
VmInfo Vm(const std::string& uuid, int32_t pid) {
    VmInfo info;
    info.uuid = uuid;
    info.name = "vm-" + uuid;
    info.pid = pid;
    return info;
}

std::vector<std::pair<std::string, int32_t>> PidsOf(const VmInfoMap& vms) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& [uuid, info] : vms) {
        out.emplace_back(uuid, info.pid);
    }
    return out;
}

class VmCacheTest : public ::testing::Test {
protected:
    // The cache is static and outlives a test, so it is emptied on both sides; otherwise leftover
    // machines would appear in the next comparison.
    void SetUp() override { LibvirtHelper::UpdateCache({}); }
    void TearDown() override { LibvirtHelper::UpdateCache({}); }

    static VmInfoMap Cache() {
        VmInfoMap out;
        LibvirtHelper::GetCache(out);
        return out;
    }
};

TEST_F(VmCacheTest, AScanAddsNewMachinesKeepsKnownOnesUnchangedAndDropsVanishedOnes) {
    LibvirtHelper::AddVmInfoToCache(Vm("kept", 10));
    LibvirtHelper::AddVmInfoToCache(Vm("gone", 20));

    VmInfo rescanned = Vm("kept", 10);
    rescanned.name = "renamed";  // any other field of the same process's record
    LibvirtHelper::UpdateCache({{"kept", rescanned}, {"new", Vm("new", 30)}});

    const VmInfoMap cache = Cache();
    EXPECT_THAT(PidsOf(cache), UnorderedElementsAre(std::make_pair("kept", 10), std::make_pair("new", 30)));
    EXPECT_EQ(cache.at("kept").name, "vm-kept");
}

// A VM started again under its UUID runs in another QEMU process: the record of the ended one,
// with its thread ids, must not pass for the current one.
TEST_F(VmCacheTest, AScanReplacesTheRecordOfAnotherProcess) {
    LibvirtHelper::AddVmInfoToCache(Vm("vm", 10));
    VmInfo again = Vm("vm", 11);
    again.name = "again";

    LibvirtHelper::UpdateCache({{"vm", again}});

    const VmInfoMap cache = Cache();
    ASSERT_EQ(cache.count("vm"), 1U);
    EXPECT_EQ(cache.at("vm").pid, 11);
    EXPECT_EQ(cache.at("vm").name, "again");
}

TEST_F(VmCacheTest, AReleasedProcessLeavesTheCacheOnlyWhileItsRecordIsCached) {
    LibvirtHelper::AddVmInfoToCache(Vm("vm", 10));
    LibvirtHelper::DelVmProcessFromCache("vm", 11);
    LibvirtHelper::DelVmProcessFromCache("never-cached", 10);
    EXPECT_THAT(PidsOf(Cache()), ElementsAre(std::make_pair("vm", 10)));

    LibvirtHelper::DelVmProcessFromCache("vm", 10);
    EXPECT_THAT(Cache(), IsEmpty());
}

// Unlike a scan, an event replaces pid 10 by 11. Deleting a uuid that was not cached has no
// effect.
TEST_F(VmCacheTest, AnEventReplacesTheCachedRecordAndRemovesOnlyItsOwn) {
    LibvirtHelper::UpdateCache({{"a", Vm("a", 10)}, {"b", Vm("b", 20)}});

    LibvirtHelper::AddVmInfoToCache(Vm("a", 11));
    LibvirtHelper::DelVmInfoToCache("b");
    LibvirtHelper::DelVmInfoToCache("never-cached");

    EXPECT_THAT(PidsOf(Cache()), ElementsAre(std::make_pair("a", 11)));
}

TEST_F(VmCacheTest, AnEmptyScanEmptiesTheCache) {
    LibvirtHelper::AddVmInfoToCache(Vm("a", 10));
    LibvirtHelper::UpdateCache({});
    EXPECT_THAT(Cache(), IsEmpty());
}

// The old entry must vanish from the caller's map, and the later change to 99 must not reach the
// cache, which still reports 10.
TEST_F(VmCacheTest, GetCacheReplacesTheCallersMapWithAnIndependentCopy) {
    LibvirtHelper::AddVmInfoToCache(Vm("a", 10));
    VmInfoMap out{{"stale", Vm("stale", 1)}};

    LibvirtHelper::GetCache(out);
    out["a"].pid = 99;

    EXPECT_THAT(PidsOf(out), ElementsAre(std::make_pair("a", 99)));
    EXPECT_THAT(PidsOf(Cache()), ElementsAre(std::make_pair("a", 10)));
}

}  // namespace
}  // namespace orv::sched::acquire
