/*
 * Runs one scan on a libvirt that lacks a function the per-machine read needs, and checks what
 * must hold together: success is reported, no machine is handed back and the cache ends up empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm_libvirt_fixture.h"

namespace orv::test {
namespace {

using orv::common::VmInfoMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using MissingFunctionScanTest = LibvirtHostTest;

// This libvirt has no virDomainGetIOThreadInfo: the first machine's read stops the loop.
TEST_F(MissingFunctionScanTest, AFunctionMissingWhileReadingStopsTheLoopButCompletesTheScan) {
    simhost::StartVm(Spec("a", 1, "0-3"));
    simhost::StartVm(Spec("b", 1, "8-11"));
    // This record shows that the cache is replaced even when the loop breaks off.
    orv::common::VmInfo stale;
    stale.uuid = "stale";
    orv::sched::acquire::LibvirtHelper::AddVmInfoToCache(stale);

    VmInfoMap vms;
    EXPECT_EQ(helper.GetVmInfoList(vms), 0U);

    EXPECT_THAT(vms, IsEmpty());
    EXPECT_THAT(Cache(), IsEmpty());
    // A single pair of errors for two running machines means the second one was not read.
    EXPECT_THAT(log->Messages("ERROR"), ElementsAre(StartsWith("Get virDomainGetIOThreadInfo ptr failed, "),
                                                    StartsWith("Get domain io thread info failed. name=")));
    EXPECT_THAT(log->Messages("WARN"), IsEmpty());
}

}  // namespace
}  // namespace orv::test
