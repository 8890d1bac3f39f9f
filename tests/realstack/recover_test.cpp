#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

class Recover : public RealStackTest {};

// With no daemon at all, "opt recover" puts back a vCPU whose cpuset an administrator narrowed.
TEST_F(Recover, OptRecoverRestoresAHandNarrowedVcpu) {
    const Guest& a = guests_->Start({"orvrsa", "5e0b0000-0000-4000-8000-0000000000a1", 2});
    ASSERT_TRUE(WriteWholeFile(a.cgroupDir + "/vcpu1/cpuset.cpus", "5"));
    ASSERT_EQ(AllowedCpus(a.pid, a.vcpuTids[1]), CpuSet{5});
    CommandResult recover = RunOrvctlAlone(TestPrograms(), "realstack.host", {"opt", "recover"});
    EXPECT_EQ(recover.status, 0) << recover.output;
    EXPECT_TRUE(BackOnLibvirtPinning(a)) << Describe(a) << "\n" << recover.output;
}

}  // namespace
}  // namespace orv::realstack
