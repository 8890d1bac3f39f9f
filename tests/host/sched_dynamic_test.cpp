// The "dynamicAffinity" policy on a kernel with preferred-CPU files (reference layout).
#include "sched_placement_support.h"

namespace orv::test {
namespace {

// Places one-vCPU VMs under the dynamicAffinity policy and reads their cgroup files back:
// cpuset.cpus opens to all CPUs of the node, while cpuset.preferred_cpus names the CPU of the
// booked slot. The policy is set first, because both the choice of slots and the later writes run
// under it. ChooseAndAlloc then books the slots, and Assign writes the files. The last test calls
// SetVcpuAffinity directly to see what a failed write leaves behind.
class DynamicPlacement : public PlacementTest {};

TEST_F(DynamicPlacement, OpensTheNodeAndPrefersTheSlotCpu) {
    sched::Args::schedPolicy = "dynamicAffinity";
    sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
    common::VmDomain filler;
    ASSERT_EQ(sched.UpdateDomainInfo_(MakeVm("filler", 3, CpuRange(8, 11), 9000), used, filler), 0U);
    // The filler books three of the four slots on CPUs 8-11. The one-vCPU VM then gets the slot
    // left over, CPU 11, rather than one of the empty CPUs 12-15.
    ASSERT_EQ(sched.Alloc(sched.domainMap.at("filler_1")), 0U);
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "8-15", {}, {}, "", ""});
    common::VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "8 9 10 11 12 13 14 15");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"), "11");
}

// The whole node is opened, not only the CPUs the VM is pinned to.
TEST_F(DynamicPlacement, OpensTheWholeNodeOfAVmPinnedNarrower) {
    sched::Args::schedPolicy = "dynamicAffinity";
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "8-11", {}, {}, "", ""});
    common::VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    ASSERT_EQ(domain.numaId, 1);
    ASSERT_EQ(sched.Assign(domain), 0U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.cpus"), "8 9 10 11 12 13 14 15");
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"), "8");
}

TEST_F(DynamicPlacement, LeavesThePreferredFileWhenTheNodeWriteFails) {
    sched::Args::schedPolicy = "dynamicAffinity";
    const simhost::Vm vm = simhost::StartVm({"v1", 1, "0-7", {}, {}, "", ""});
    common::VmDomain& domain = ChooseAndAlloc(VmInfoOf(vm));
    std::filesystem::remove(vm.cgroupDir + "/vcpu0/cpuset.cpus");
    std::filesystem::create_directory(vm.cgroupDir + "/vcpu0/cpuset.cpus");  // cannot be opened as a file
    WriteFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus", "untouched");
    // The node's CPUs are written before the preferred CPU, and a failure there returns 1 at once.
    // If the second write still ran, the marker would be gone.
    EXPECT_EQ(sched::ClusterSched::SetVcpuAffinity(domain, vm.vcpuTids.at(0), HostMask({3})), 1U);
    EXPECT_EQ(ReadFile(vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus"), "untouched");
}

}  // namespace
}  // namespace orv::test
