/*
 * Checks that a stopped orvd leaves the guests' threads on libvirt's pinning and exits with 0.
 */
#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

using namespace std::chrono_literals;

class Stop : public RealStackTest {};

TEST_F(Stop, SigtermWritesLibvirtPinningBackAndExitsZero) {
    const Guest& a = guests_->Start({"orvrsa", "5e0b0000-0000-4000-8000-0000000000a1", 2});
    const Guest& b = guests_->Start({"orvrsb", "5e0b0000-0000-4000-8000-0000000000b2", 3});
    StartOrvd("realstack.host");
    // The placement must have taken hold before the stop; otherwise the threads could still be on
    // libvirt's pinning from their start and the last check would prove nothing.
    for (const Guest* guest : {&a, &b}) {
        ASSERT_TRUE(WaitUntil([&] { return OneCpuEach(VcpuCpus(*guest)); }, kPlacementTimeout))
            << Describe(*guest) << "\n"
            << orvd_->Log();
        ASSERT_TRUE(WaitForOtherThreadsOn(*guest, AllVcpuCpus(*guest))) << Describe(*guest);
    }
    EXPECT_EQ(StopOrvd(), 0);
    for (const Guest* guest : {&a, &b}) {
        EXPECT_TRUE(BackOnLibvirtPinning(*guest)) << Describe(*guest);
    }
}

}  // namespace
}  // namespace orv::realstack
