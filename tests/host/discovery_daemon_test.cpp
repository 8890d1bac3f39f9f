#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "daemon_process.h"
#include "testkit/simhost.h"

namespace {

using namespace std::chrono_literals;
using orv::test::DaemonProcess;
using ::testing::Contains;
using ::testing::IsSupersetOf;

// Messages of one level in the daemon's log file, without their location prefix.
std::vector<std::string> DaemonLog(const std::string& level) {
    std::ifstream in("/var/log/orv/orvd.log");
    std::vector<std::string> out;
    const std::string tag = "][" + level + "][";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(tag);
        if (at == std::string::npos) {
            continue;
        }
        size_t end = line.find(']', line.find(']', at + tag.size()) + 1);
        out.push_back(line.substr(end + 1));
    }
    return out;
}

// Each case starts orvd in a fresh reference host with the stand-in libvirt.
TEST(DaemonDiscoveryStartUp, LibvirtDownEndsStartUpWithInitFailed) {
    simhost::LibvirtDown();
    DaemonProcess orvd(ORV_ORVD_PATH, {"start", "server"});

    EXPECT_EQ(orvd.Wait(30s), 1) << orvd.Stdout() << orvd.Stderr();
    std::vector<std::string> errors = DaemonLog("ERROR");
    EXPECT_THAT(errors, IsSupersetOf(
                            {"Libvirt conn failed, please check the virsh environment. " + std::to_string(ECONNREFUSED),
                             std::string("Init failed, please check if param valid.")}));
}

TEST(DaemonDiscoveryStartUp, InvalidSkipCpusetIsReportedAsTheException) {
    DaemonProcess orvd(ORV_ORVD_PATH, {"start", "server", "--skip-cpuset", "0-1,3-1"});

    EXPECT_EQ(orvd.Wait(30s), 1) << orvd.Stdout() << orvd.Stderr();
    EXPECT_THAT(DaemonLog("ERROR"),
                Contains("The orv daemon met the exceptionStart value is greater than end value in range: 3-1"));
    // The exception path closes the connection that step 10 opened and unloads libvirt.
    EXPECT_THAT(DaemonLog("INFO"), Contains("Start to close libvirt connect"));
}

// libvirt is connected when the cluster model fails (a cluster size that cannot be read
// at load time): the failed start closes that connection.
TEST(DaemonDiscoveryStartUp, ClusterModelFailureAfterConnectingClosesTheConnection) {
    std::ofstream("/sys/devices/system/cpu/cpu0/topology/cluster_cpus_list") << "unreadable\n";
    DaemonProcess orvd(ORV_ORVD_PATH, {"start", "server"});

    EXPECT_EQ(orvd.Wait(30s), 1) << orvd.Stdout() << orvd.Stderr();
    EXPECT_THAT(DaemonLog("ERROR"),
                IsSupersetOf({"get CLUSTER_CPU_NUM or MAX_CPU_NUM error, CLUSTER_CPU_NUM=0, MAX_CPU_NUM=16",
                              "Init failed, please check if param valid."}));
    EXPECT_THAT(DaemonLog("INFO"), IsSupersetOf({"Start to get libvirt connect", "Start to close libvirt connect"}));
}

// Without CAP_FOWNER in the bounding set, the exec'ed daemon cannot keep it permitted.
TEST(DaemonDiscoveryStartUp, CapabilityReductionFailureExitsOne) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        if (prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) {
            _exit(100);
        }
        execl(ORV_ORVD_PATH, ORV_ORVD_PATH, "start", "server", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(DaemonLog("ERROR"), IsSupersetOf({"Failed to set capabilities, ErrorCode=" + std::to_string(EPERM),
                                                  std::string("Init dynamic capabilities switch failed.")}));
}

}  // namespace
