#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/constants.h"
#include "discovery_libvirt_support.h"
#include "libvirt_module/libvirt_module.h"

namespace orv::common {
namespace {

using orv::test::LibvirtMapped;

// Lays the unloadable library over the libvirt path for one case; the mount lives in the
// simulated host's own namespace.
class UnloadableLibvirt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mount(ORV_UNLOADABLE_LIB, LIBVIRT_LIB_PATH.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    void TearDown() override { (void)umount2(LIBVIRT_LIB_PATH.c_str(), MNT_DETACH); }
};

// A lookup racing the unloading must never leave an address behind: once DeInit has returned and
// the library is really gone, the next lookup fails instead of handing out a dead pointer.
TEST_F(UnloadableLibvirt, LookupRacingTheUnloadingLeavesNoDeadAddress) {
    constexpr int CYCLES = 10000;
    int kept = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        ASSERT_EQ(LibvirtModule::Init(), 0U);
        std::atomic<bool> go{false};
        std::thread lookup([&go] {
            while (!go.load()) {
            }
            (void)LibvirtModule::VirDomainGetName();
        });
        go.store(true);
        // Sweeps the unloading across the lookup, from before its symbol search to after its store.
        for (volatile int spin = 0; spin < (cycle % 256) * 8; spin = spin + 1) {
        }
        EXPECT_EQ(LibvirtModule::DeInit(), 0);
        lookup.join();
        ASSERT_FALSE(LibvirtMapped()) << "cycle " << cycle << ": the library must really be unloaded";
        if (LibvirtModule::VirDomainGetName() != nullptr) {
            ++kept;
        }
    }
    EXPECT_EQ(kept, 0) << "cycles whose cache kept an address of the unloaded library";
}

TEST_F(UnloadableLibvirt, ReloadResolvesInTheNewMapping) {
    ASSERT_EQ(LibvirtModule::Init(), 0U);
    VirDomainGetNameFn first = LibvirtModule::VirDomainGetName();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first(nullptr), "unloadable");
    ASSERT_EQ(LibvirtModule::DeInit(), 0);
    ASSERT_FALSE(LibvirtMapped());

    ASSERT_EQ(LibvirtModule::Init(), 0U);
    VirDomainGetNameFn again = LibvirtModule::VirDomainGetName();
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again(nullptr), "unloadable");
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
}

}  // namespace
}  // namespace orv::common
