// Switching the running daemon to dynamic affinity on a kernel that has the feature.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "running_support.h"

namespace {

using namespace orv::test;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RunningDynamicAffinity, SwitchWritesTheTunablesAndRePlacesTheVmsOnPreferredCpus) {
    simhost::VmSpec spec;
    spec.name = "web";
    spec.vcpus = 2;
    simhost::Vm web = simhost::StartVm(spec);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([&] { return VcpuCpus(web, 0).size() == 1 && VcpuCpus(web, 1).size() == 1; }));
    ASSERT_TRUE(CpuSet(simhost::CgroupFile(web, "vcpu0/cpuset.preferred_cpus")).empty());

    EXPECT_EQ(Request("setconfig;sched-policy:dynamicAffinity"), Reply(0, "SetConfig success."));
    EXPECT_TRUE(LogHas("INFO SetConfig success."));
    EXPECT_EQ(ReadWhole("/proc/sys/kernel/sched_util_low_pct"), "85");
    EXPECT_EQ(ReadWhole("/proc/sys/kernel/dynamic_affinity_cluster_sched"), "1");
    for (int vcpu = 0; vcpu < 2; ++vcpu) {
        SCOPED_TRACE(vcpu);
        EXPECT_EQ(CpuSet(simhost::CgroupFile(web, "vcpu" + std::to_string(vcpu) + "/cpuset.preferred_cpus")).size(),
                  1U);
    }
    EXPECT_EQ(orvd.Stop(), 0);
}

// The kernel has the feature but refuses the threshold: the policy text goes back to affinity, so
// a later request for affinity is the policy in force and undoes nothing in the kernel.
TEST(RunningDynamicAffinity, RefusedThresholdRollsThePolicyBack) {
    const char* const SWITCH = "/proc/sys/kernel/dynamic_affinity_cluster_sched";
    { std::ofstream(SWITCH) << "1"; }
    ASSERT_EQ(mount("/dev/full", "/proc/sys/kernel/sched_util_low_pct", nullptr, MS_BIND, nullptr), 0);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());

    EXPECT_EQ(Request("setconfig;sched-policy:dynamicAffinity"),
              Reply(1, "SetConfig failed, Failed to set the new configuration. Rollback to original configuration"));
    EXPECT_EQ(Request("setconfig;sched-policy:affinity"), Reply(0, "SetConfig success."));
    EXPECT_EQ(ReadWhole(SWITCH), "1") << "cluster scheduling was never switched on, so it is not switched off";
    EXPECT_EQ(orvd.Stop(), 0);
}

// Leaving dynamic affinity while the kernel refuses the switch-off: the failure is logged and the
// switch to affinity goes on, so the policy in force is affinity afterwards.
TEST(RunningDynamicAffinity, SwitchBackWhoseKernelClearFailsIsLoggedAndStillSucceeds) {
    const char* const SWITCH = "/proc/sys/kernel/dynamic_affinity_cluster_sched";
    const std::string clearFailed = "ERROR SetConfig failed, Failed to clear the existing configuration.";
    RunningOrvd orvd({"--sched-policy", "dynamicAffinity"});
    ASSERT_TRUE(orvd.WaitServing()) << DaemonLogText();
    ASSERT_EQ(ReadWhole(SWITCH), "1");
    ASSERT_EQ(mount("/dev/full", SWITCH, nullptr, MS_BIND, nullptr), 0);

    EXPECT_EQ(Request("setconfig;sched-policy:affinity"), Reply(0, "SetConfig success."));
    EXPECT_EQ(CountLogLines(clearFailed), 1U) << DaemonLogText();
    EXPECT_EQ(Request("setconfig;sched-policy:affinity"), Reply(0, "SetConfig success."));
    EXPECT_EQ(CountLogLines(clearFailed), 1U) << "affinity is in force: nothing is cleared again";
    EXPECT_EQ(orvd.Stop(), 0);
}

}  // namespace
