/*
 * Checks that a vCPU whose pinned CPUs are all missing from the topology costs the whole machine
 * its place, while the scan itself still succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm_libvirt_fixture.h"

namespace orv::test {
namespace {

using orv::common::VmInfoMap;
using ::testing::ElementsAre;
using ::testing::Key;

using UnknownCpuScanTest = LibvirtHostTest;

// On this host CPU 5 is offline: the topology does not know it.
TEST_F(UnknownCpuScanTest, AVcpuPinnedOnlyToUnknownCpusKeepsTheVmOutOfScanAndCache) {
    simhost::VmSpec spec = Spec("x", 2, "");
    // vCPU 0 has CPUs the topology knows and vCPU 1 has only CPU 5, so one vCPU without a node is
    // enough to drop the machine.
    spec.vcpuPins = {"0-3", "5"};
    const simhost::Vm x = simhost::StartVm(spec);
    const simhost::Vm y = simhost::StartVm(Spec("y", 1, "8-15"));

    VmInfoMap vms;
    ASSERT_EQ(helper.GetVmInfoList(vms), 0U);

    EXPECT_THAT(log->Messages("ERROR"), ElementsAre("No numaId found for vcpu, vcpuId=1",
                                                    "Get domain vcpu info failed. name=x. uuid=" + x.uuid));
    EXPECT_THAT(log->Messages("WARN"), ElementsAre("Get domain info failed. uuid=" + x.uuid));
    EXPECT_THAT(vms, ElementsAre(Key(y.uuid))) << "the scan goes on with the next machine";
    EXPECT_THAT(Cache(), ElementsAre(Key(y.uuid)));
}

}  // namespace
}  // namespace orv::test
