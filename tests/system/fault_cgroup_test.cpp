// A VM's cgroup files are not there to be written when orvd places it: its scope directory has
// vanished, or a cpuset file refuses writes. The placement fails with its message, nothing is
// booked for the VM, and the next pass places it once the files are back.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "fault_support.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::test;

fs::path ScopeDir(const simhost::Vm& vm) {
    return fs::path(vm.cgroupDir).parent_path();
}

// Outside machine.slice, where no scope is looked for.
fs::path Hidden(const simhost::Vm& vm) {
    return ScopeDir(vm).parent_path().parent_path() / "hidden-scope";
}

std::string Vcpu0File(const simhost::Vm& vm) {
    return vm.cgroupDir + "/vcpu0/cpuset.cpus";
}

struct CgroupFault {
    const char* name;
    std::function<void(const simhost::Vm&)> inject;
    std::function<void(const simhost::Vm&)> mend;
    std::string message;     // the placement's log line, with the VM's UUID where it says {uuid}
    std::set<int> unpinned;  // vCPUs whose threads cannot be pinned; the others are placed
};

void PrintTo(const CgroupFault& f, std::ostream* os) {
    *os << f.name;
}

class CgroupFaultTest : public FaultTestWithParam<CgroupFault> {};

TEST_P(CgroupFaultTest, AThreadThatCannotBePinnedHoldsNoSlotAndTheNextPassPlacesIt) {
    const CgroupFault& fault = GetParam();
    simhost::Vm vm = StartVm("vm", 2);
    fault.inject(vm);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    const std::string message = std::regex_replace(fault.message, std::regex("\\{uuid\\}"), vm.uuid);
    ASSERT_TRUE(Eventually([&] { return LogHas(message); })) << DaemonLogText();
    ASSERT_TRUE(Eventually([] { return PassesDone(1); }));
    // The threads that could not be pinned hold no slot; any other keeps the one it is pinned to.
    std::map<int, int> booked = BookedCpus(vm);
    for (int vcpu = 0; vcpu < 2; ++vcpu) {
        EXPECT_EQ(booked.count(vcpu), fault.unpinned.count(vcpu) != 0 ? 0U : 1U) << "vcpu" << vcpu;
    }
    if (fault.unpinned.size() < 2) {
        ExpectBookingsMatchTheFiles({vm});
    }

    fault.mend(vm);
    ASSERT_TRUE(Eventually([&] { return Placed(vm); })) << DaemonLogText();
    booked = BookedCpus(vm);
    EXPECT_EQ(booked.size(), 2U);
    ExpectBookingsMatchTheFiles({vm});
    EXPECT_EQ(orvd.Stop(), 0);
    ExpectLibvirtPinning(vm);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CgroupFaultTest,
    ::testing::Values(
        CgroupFault{"ScopeDirectoryVanished",
                    [](const simhost::Vm& vm) { fs::rename(ScopeDir(vm), Hidden(vm)); },
                    [](const simhost::Vm& vm) { fs::rename(Hidden(vm), ScopeDir(vm)); },
                    "ERROR Domain cgroup path is not exist. uuid={uuid}",
                    {0, 1}},
        CgroupFault{"CpusetFileRefusesWrites",
                    [](const simhost::Vm& vm) {
                        // Read-only even for a writer holding CAP_DAC_OVERRIDE.
                        const std::string file = Vcpu0File(vm);
                        ASSERT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0)
                            << std::strerror(errno);
                        ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
                            << std::strerror(errno);
                    },
                    [](const simhost::Vm& vm) { ASSERT_EQ(::umount(Vcpu0File(vm).c_str()), 0); },
                    "ERROR Open file failed.",
                    {0}}),
    [](const ::testing::TestParamInfo<CgroupFault>& info) { return std::string(info.param.name); });

// c's vcpu1 file refuses writes while b stops, so c's pull into b's CPUs fails half-way; d then
// starts into those CPUs. No CPU may end up in two vCPU files, and every vCPU's file must say what
// the query says, once the file accepts writes again.
TEST_F(FaultTest, AMoveThatFailsHalfWayLeavesNoThreadOnAnotherVmsCpu) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    std::vector<simhost::Vm> vms;
    for (const char* name : {"a", "b", "c"}) {
        simhost::VmSpec spec;
        spec.name = name;
        spec.vcpus = 2;
        spec.pin = "0-7";
        vms.push_back(simhost::StartVm(spec));
        ASSERT_TRUE(Eventually([&] { return Placed(vms.back()); })) << DaemonLogText();
    }
    const simhost::Vm c = vms[2];
    ASSERT_EQ(BookedCpus(c), (std::map<int, int>{{0, 4}, {1, 5}}));
    const std::string refused = c.cgroupDir + "/vcpu1/cpuset.cpus";
    ASSERT_EQ(::mount(refused.c_str(), refused.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, refused.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    simhost::StopVm("b");
    ASSERT_TRUE(Eventually([] { return LogHas("ERROR compact failed"); })) << DaemonLogText();
    simhost::VmSpec spec;
    spec.name = "d";
    spec.vcpus = 2;
    spec.pin = "0-7";
    const simhost::Vm d = simhost::StartVm(spec);
    ASSERT_TRUE(Eventually([&] { return Placed(d); })) << DaemonLogText();
    ASSERT_EQ(::umount(refused.c_str()), 0);
    const size_t passes = PassesCompleted();
    ASSERT_TRUE(Eventually([&] { return PassesDone(passes + 2); }, 60s));

    EXPECT_EQ(BookedCpus(d), (std::map<int, int>{{0, 2}, {1, 3}}));
    EXPECT_EQ(BookedCpus(c), (std::map<int, int>{{0, 4}, {1, 5}}));
    ExpectBookingsMatchTheFiles({vms[0], c, d});
    EXPECT_EQ(orvd.Stop(), 0);
}

}  // namespace
