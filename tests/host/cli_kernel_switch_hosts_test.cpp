// Kernel switches on hosts whose kernel lacks the feature, or names it differently.
#include "cli_kernel_switch.h"

using orv::sched::Args;
using orv::test::KernelSwitchTest;
using orv::test::ReadFile;
using orv::test::SWITCH_FILE;
using orv::test::THRESH_FILE;
using Lines = std::vector<std::string>;

namespace {

// reference.host: no switch on the command line, no tunables.
TEST_F(KernelSwitchTest, WithoutTheKernelSwitchFallsBackToAffinity) {
    EXPECT_FALSE(Args::IsDynamicAffinityAvailable());
    EXPECT_EQ(Args::Init(), 16U);
    EXPECT_EQ(Args::schedPolicy, "affinity");
    EXPECT_EQ(log.Messages("WARN"),
              Lines{"Dynamic affinity is not available. Please add 'dynamic_affinity=enable' to the cmdline."});
    EXPECT_FALSE(orv::test::Exists(THRESH_FILE));
    EXPECT_FALSE(orv::test::Exists(SWITCH_FILE));
    // After the fall-back nothing is left to undo.
    EXPECT_EQ(Args::DeInit(), 0U);
}

// cli_switch_no_tunables.host: the switch, but neither tunable.
TEST_F(KernelSwitchTest, WithTheSwitchButNoThresholdFileKeepsThePolicy) {
    EXPECT_EQ(Args::Init(), 16U);
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    EXPECT_EQ(log.Messages("ERROR"), Lines{"Failed to open file: /proc/sys/kernel/sched_util_low_pct"});
    EXPECT_EQ(log.Messages("WARN"), Lines{"Failed to set dynamic affinity utilization threshold."});
    EXPECT_FALSE(orv::test::Exists(THRESH_FILE));
    EXPECT_FALSE(orv::test::Exists(SWITCH_FILE));
    EXPECT_EQ(Args::EnableDynamicAffinityClusterSched(), 16U);
    EXPECT_EQ(log.Messages("WARN").back(),
              "Open file failed, /proc/sys/kernel/dynamic_affinity_cluster_sched maybe not exist.");
    EXPECT_FALSE(orv::test::Exists(SWITCH_FILE));
}

// cli_switch_prefix.host: "dynamic_affinity=enabled" carries the switch as its prefix.
TEST_F(KernelSwitchTest, SwitchAsPrefixOfALongerWordCounts) {
    EXPECT_TRUE(Args::IsDynamicAffinityAvailable());
    EXPECT_EQ(Args::Init(), 0U);
    EXPECT_EQ(ReadFile(THRESH_FILE), "85");
    EXPECT_EQ(ReadFile(SWITCH_FILE), "1");
}

}  // namespace
