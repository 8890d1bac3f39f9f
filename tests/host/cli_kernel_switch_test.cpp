// Kernel switches on a host whose kernel has the dynamic-affinity feature: the switch
// on the command line and both tunables.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "cli_kernel_switch.h"

using orv::sched::Args;
using orv::test::EffectiveCapabilities;
using orv::test::KernelSwitchTest;
using orv::test::ReadFile;
using orv::test::SWITCH_FILE;
using orv::test::THRESH_FILE;
using Lines = std::vector<std::string>;

namespace {

// A kernel that refuses what is written: every write of /dev/full fails with ENOSPC.
void MakeWritesFail(const std::string& path) {
    // Mounting needs a capability that SetUp takes away, so this may run only from LayKernel. A
    // failed ASSERT leaves just this function; SetUp's HasFatalFailure check then stops the case.
    ASSERT_EQ(mount("/dev/full", path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
}

// The threshold file stays in place, so Init gets past its first write and fails only at the
// switch.
class MissingSwitchFileTest : public KernelSwitchTest {
protected:
    void LayKernel() override { ASSERT_EQ(unlink(SWITCH_FILE.c_str()), 0); }
};

// Here the switch file still opens and only the write fails, which the code reports differently
// from a missing file.
class RefusedSwitchWriteTest : public KernelSwitchTest {
protected:
    void LayKernel() override { MakeWritesFail(SWITCH_FILE); }
};

// Without CAP_DAC_OVERRIDE in effect, even root cannot open a file of mode 0000.
class UnreadableCmdlineTest : public KernelSwitchTest {
protected:
    void LayKernel() override { ASSERT_EQ(chmod("/proc/cmdline", 0), 0); }
};

// The switch file stays writable, so if it is unchanged afterwards, Init stopped early rather than
// failed twice.
class RefusedThresholdWriteTest : public KernelSwitchTest {
protected:
    void LayKernel() override { MakeWritesFail(THRESH_FILE); }
};

TEST_F(KernelSwitchTest, DynamicAffinityWritesTheThresholdAndSwitchesClusterSchedOn) {
    // Differs from the fixture's 85, so the value found in the file can only come from this
    // setting.
    Args::dynamicAffinityUtilThresh = 42;
    EXPECT_EQ(Args::Init(), 0U);
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    EXPECT_EQ(ReadFile(THRESH_FILE), "42");
    EXPECT_EQ(ReadFile(SWITCH_FILE), "1");
    EXPECT_EQ(log.Messages("INFO"), Lines{"Successfully set sched_util_low_pct. value=42"});
    EXPECT_TRUE(log.Messages("WARN").empty());
}

TEST_F(KernelSwitchTest, DeInitSwitchesClusterSchedOffAndLeavesTheThreshold) {
    Args::dynamicAffinityUtilThresh = 42;
    ASSERT_EQ(Args::Init(), 0U);
    EXPECT_EQ(Args::DeInit(), 0U);
    EXPECT_EQ(ReadFile(SWITCH_FILE), "0");
    // DeInit undoes the switch alone; the threshold keeps what Init wrote.
    EXPECT_EQ(ReadFile(THRESH_FILE), "42");
}

TEST_F(KernelSwitchTest, AffinityTouchesNoKernelFile) {
    // Taken before Init, because content alone would not reveal a write that put the same bytes
    // back.
    struct stat before {};
    ASSERT_EQ(stat(SWITCH_FILE.c_str(), &before), 0);
    Args::schedPolicy = "affinity";
    EXPECT_EQ(Args::Init(), 0U);
    EXPECT_EQ(Args::DeInit(), 0U);
    // The files start out with a trailing newline and the code writes none, so "85\n" means
    // untouched and "85" means written, even though the number is the same.
    EXPECT_EQ(ReadFile(THRESH_FILE), "85\n");
    EXPECT_EQ(ReadFile(SWITCH_FILE), "0\n");
    struct stat after {};
    ASSERT_EQ(stat(SWITCH_FILE.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MissingSwitchFileTest, IsToleratedKeepsThePolicyAndCreatesNoFile) {
    EXPECT_EQ(Args::Init(), 16U);
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    // A failure at the switch does not roll back the threshold written before it.
    EXPECT_EQ(ReadFile(THRESH_FILE), "85");
    EXPECT_EQ(log.Messages("WARN"),
              (Lines{"Open file failed, /proc/sys/kernel/dynamic_affinity_cluster_sched maybe not exist.",
                     "Kernel may not support dynamic affinity cluster scheduling."}));
    // The policy is still dynamicAffinity, so DeInit tries the switch again and fails as Init did.
    EXPECT_EQ(Args::DeInit(), 16U);
    EXPECT_EQ(log.Messages("WARN").back(), "Disable dynamic affinity cluster failed.");
    // Opening the switch for writing must not create it, either in Init or in DeInit.
    EXPECT_FALSE(orv::test::Exists(SWITCH_FILE));
}

// The switch's write is judged by its real outcome: a kernel that refuses the value
// must not be reported as switched.
TEST_F(RefusedSwitchWriteTest, IsReportedOnEnableAndDisable) {
    EXPECT_EQ(Args::Init(), 16U);
    EXPECT_EQ(log.Messages("ERROR"), Lines{"Failed to write to file. value=1"});
    EXPECT_EQ(log.Messages("WARN"), Lines{"Kernel may not support dynamic affinity cluster scheduling."});
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    // Called directly, a refused write returns 1, while Init and DeInit turn the same failure into
    // 16.
    EXPECT_EQ(Args::EnableDynamicAffinityClusterSched(), 1U);
    EXPECT_EQ(Args::DisableDynamicAffinityClusterSched(), 1U);
    EXPECT_EQ(Args::DeInit(), 16U);
    // The direct calls above logged errors of their own, so only the newest message is compared
    // from here on.
    EXPECT_EQ(log.Messages("ERROR").back(), "Failed to write to file. value=0");
    EXPECT_EQ(log.Messages("WARN").back(), "Disable dynamic affinity cluster failed.");
}

TEST_F(RefusedThresholdWriteTest, StopsBeforeTheSwitch) {
    EXPECT_EQ(Args::Init(), 16U);
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    EXPECT_EQ(log.Messages("ERROR"), Lines{"Failed to write to file. value=85"});
    EXPECT_EQ(log.Messages("WARN"), Lines{"Failed to set dynamic affinity utilization threshold."});
    // The success message belongs after a completed write; logging it earlier would show up here.
    EXPECT_TRUE(log.Messages("INFO").empty());
    EXPECT_EQ(ReadFile(SWITCH_FILE), "0\n");
}

// Not only through the switch write that follows it in Init.
TEST_F(KernelSwitchTest, ThresholdWriteDropsTheCapabilityItRaised) {
    EXPECT_EQ(Args::WriteDynamicAffinityUtilThresh(50), 0U);
    EXPECT_EQ(ReadFile(THRESH_FILE), "50");
    EXPECT_EQ(EffectiveCapabilities(), "0000000000000000");
}

TEST_F(KernelSwitchTest, SwitchIsNotRaisedWithoutThePermittedCapability) {
    // A thread that may no longer raise CAP_DAC_OVERRIDE writes nothing.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface splits its 64-bit sets over two structures, hence the
    // array. All zeros also empties the permitted set, and a capability gone from there cannot be
    // raised again.
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(orv::security::OrvSecurityManager::SetCap(&header, data), 0);
    EXPECT_EQ(Args::EnableDynamicAffinityClusterSched(), 1U);
    EXPECT_EQ(Args::WriteDynamicAffinityUtilThresh(50), 1U);
    EXPECT_EQ(ReadFile(SWITCH_FILE), "0\n");
    EXPECT_EQ(ReadFile(THRESH_FILE), "85\n");
    Lines errors = log.Messages("ERROR");
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Add capabilities failed.");
}

// The next case shows that Init throws when it cannot open this file, so a clean return here
// proves that the affinity policy never tries.
TEST_F(UnreadableCmdlineTest, AffinityNeverReadsIt) {
    Args::schedPolicy = "affinity";
    EXPECT_EQ(Args::Init(), 0U);
    EXPECT_EQ(Args::schedPolicy, "affinity");
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(UnreadableCmdlineTest, InitThrowsTheOpenErrorAndWritesNothing) {
    try {
        Args::Init();
        // Without this line an Init that returned normally would pass the try block unnoticed.
        ADD_FAILURE() << "Init returned although /proc/cmdline cannot be opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Open file failed. path=/proc/cmdline");
    }
    // An unreadable command line is not taken for a missing switch: the policy does not fall back
    // to affinity, and the exception comes before either file is written.
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    EXPECT_EQ(ReadFile(THRESH_FILE), "85\n");
    EXPECT_EQ(ReadFile(SWITCH_FILE), "0\n");
}

}  // namespace
