// orvd on a kernel with the dynamic-affinity feature (dynamic-affinity.host): the
// command line's policy and threshold reach the two tunables at start-up.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "cli_orvd_support.h"

using namespace std::chrono_literals;
using orv::test::DaemonProcess;
using orv::test::INIT_LINE;
using orv::test::ReadText;

namespace {

const std::string THRESH_FILE = "/proc/sys/kernel/sched_util_low_pct";
const std::string SWITCH_FILE = "/proc/sys/kernel/dynamic_affinity_cluster_sched";

class OrvdDynamicAffinityTest : public testing::Test {
protected:
    void SetUp() override { orv::test::OrvdCase::EnterFreshLog(); }
};

TEST_F(OrvdDynamicAffinityTest, WritesTheThresholdAndSwitchesClusterSchedOn) {
    DaemonProcess daemon(orv::test::ORVD, {"start", "server", "-sp", "dynamicAffinity", "--dynamic-util-thresh", "60"});
    ASSERT_TRUE(daemon.WaitForOutput(INIT_LINE + "SMT: true\nSchedule Policy: dynamicAffinity\n", 60s))
        << daemon.Stdout();
    EXPECT_TRUE(orv::test::WaitForLog("Successfully set sched_util_low_pct. value=60"));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadText(SWITCH_FILE) != "1" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ReadText(THRESH_FILE), "60");
    EXPECT_EQ(ReadText(SWITCH_FILE), "1");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
}

TEST_F(OrvdDynamicAffinityTest, AffinityLeavesBothTunablesAlone) {
    DaemonProcess daemon(orv::test::ORVD, {"start", "server", "-daut", "60"});
    ASSERT_TRUE(daemon.WaitForOutput("Success to set config\n", 60s)) << daemon.Stdout();
    EXPECT_TRUE(orv::test::WaitForLog("Success to set config before start server"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0);
    EXPECT_EQ(ReadText(THRESH_FILE), "85\n");
    EXPECT_EQ(ReadText(SWITCH_FILE), "0\n");
}

// The daemon reads the kernel command line after it dropped its effective capabilities,
// so a file of mode 0000 cannot be opened: the start-up guard reports the exception.
TEST_F(OrvdDynamicAffinityTest, UnreadableKernelCommandLineEndsTheStartWithTheException) {
    ASSERT_EQ(chmod("/proc/cmdline", 0), 0);
    DaemonProcess daemon(orv::test::ORVD, {"start", "server", "-sp", "dynamicAffinity"});
    EXPECT_EQ(daemon.Wait(60s), 1);
    EXPECT_TRUE(orv::test::LogHas("The orv daemon met the exceptionOpen file failed. path=/proc/cmdline"));
    EXPECT_FALSE(orv::test::LogHas("Init failed, please check if param valid."));
    EXPECT_EQ(ReadText(SWITCH_FILE), "0\n");
}

}  // namespace
