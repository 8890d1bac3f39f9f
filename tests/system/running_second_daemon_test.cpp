// A second orvd on a host where one already runs, or ran and died, or starts at the same instant:
// exactly one daemon serves, and a refused one leaves the running one's state as it was
// (dynamic-affinity.host, so that a second daemon's kernel switches would show).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "running_support.h"

namespace {

using namespace orv::test;

const std::string ALREADY_RUNNING = "orvd is already running";
const std::string INIT_LINE = "Start to init log module, path=/var/log/orv/orvd.log\n";
const std::vector<std::string> SECOND_OPTIONS = {"start", "server", "-sp", "dynamicAffinity", "-daut", "42"};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a second daemon would change if it went on: the kernel switches, every cpuset file (it
// places without the first's skipped CPUs, on preferred CPUs), the socket file and its directory.
struct HostState {
    std::string utilThreshold = ReadWhole("/proc/sys/kernel/sched_util_low_pct");
    std::string clusterSched = ReadWhole("/proc/sys/kernel/dynamic_affinity_cluster_sched");
    std::map<std::string, std::string> cpusets = simhost::CpusetFiles();
    ino_t socket = Inode(SOCKET);
    ino_t runDir = Inode("/var/run/orv");

    bool operator==(const HostState& o) const {
        return utilThreshold == o.utilThreshold && clusterSched == o.clusterSched && cpusets == o.cpusets &&
               socket == o.socket && runDir == o.runDir;
    }
};

// Refused after its command line was read (it printed the configuration it would have run with).
void ExpectRefused(DaemonProcess& refused) {
    EXPECT_EQ(refused.Wait(60s), 1) << refused.Stdout() << refused.Stderr();
    EXPECT_EQ(refused.Stdout().rfind(INIT_LINE, 0), 0U) << refused.Stdout();
    EXPECT_EQ(refused.Stderr(), ALREADY_RUNNING + "\n");
}

size_t ServersStarted() {
    return CountLogLines(std::string("INFO ") + SERVER_STARTED);
}

// Each arrangement leaves the one daemon that serves, its VMs placed.
using Arrangement = std::unique_ptr<RunningOrvd> (*)();

std::unique_ptr<RunningOrvd> SecondBesideALiveOne() {
    auto first = std::make_unique<RunningOrvd>(std::vector<std::string>{"-scs", "0-7"});
    EXPECT_TRUE(first->WaitServing()) << DaemonLogText();
    EXPECT_TRUE(Eventually([] { return PassesDone(1); }));
    const HostState before;
    DaemonProcess second(ORV_ORVD_PATH, SECOND_OPTIONS);
    ExpectRefused(second);
    EXPECT_TRUE(HostState() == before) << "the second daemon changed the host";
    EXPECT_EQ(CountLogLines("INFO Success to set config before start server"), 1U) << DaemonLogText();
    // Help is answered as ever beside a running daemon (its status 2 is logged), not refused.
    DaemonProcess help(ORV_ORVD_PATH, {"-h"});
    EXPECT_EQ(help.Wait(60s), 1);
    EXPECT_EQ(help.Stderr().find(ALREADY_RUNNING), std::string::npos) << help.Stderr();
    EXPECT_EQ(CountLogLines("ERROR Failed to set config before start server, retCode=2"), 1U) << DaemonLogText();
    EXPECT_TRUE(HostState() == before) << "help changed the host";
    EXPECT_TRUE(first->Process().Running());
    return first;
}

std::unique_ptr<RunningOrvd> SecondAfterOneKilled() {
    {
        RunningOrvd first;
        EXPECT_TRUE(first.WaitServing()) << DaemonLogText();
        first.Process().Signal(SIGKILL);
        EXPECT_EQ(first.Process().Wait(60s), 128 + SIGKILL);
    }
    EXPECT_TRUE(Eventually([] { return ConnectToDaemon() == -ECONNREFUSED; })) << "its socket file stays behind";
    auto second = std::make_unique<RunningOrvd>();
    EXPECT_TRUE(Eventually([] { return ServersStarted() == 2; })) << DaemonLogText();
    return second;
}

std::unique_ptr<RunningOrvd> TwoAtTheSameInstant() {
    auto a = std::make_unique<RunningOrvd>();
    auto b = std::make_unique<RunningOrvd>();
    EXPECT_TRUE(Eventually([&] { return !a->Process().Running() || !b->Process().Running(); })) << "both daemons run";
    std::unique_ptr<RunningOrvd>& refused = a->Process().Running() ? b : a;
    ExpectRefused(refused->Process());
    EXPECT_TRUE(Eventually([] { return ServersStarted() == 1; })) << DaemonLogText();
    return std::move(a->Process().Running() ? a : b);
}

struct SecondDaemonCase {
    const char* name;
    Arrangement arrange;
    size_t refusals;
    size_t serversStarted;
};

void PrintTo(const SecondDaemonCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondDaemonTest : public testing::TestWithParam<SecondDaemonCase> {
protected:
    void SetUp() override { ResetHostForNextCase(); }
};

TEST_P(SecondDaemonTest, ExactlyOneDaemonServesAndStopsInOrder) {
    simhost::Vm web = StartVm("web", 2);
    simhost::Vm db = StartVm("db", 2);
    std::unique_ptr<RunningOrvd> serving = GetParam().arrange();
    ASSERT_TRUE(serving && serving->Process().Running()) << DaemonLogText();
    EXPECT_TRUE(Eventually([&] { return Placed(web) && Placed(db); })) << DaemonLogText();
    EXPECT_EQ(Request("queryaffinity;scope:web").rfind("\"retCode\":0,", 0), 0U);
    EXPECT_EQ(CountLogLines("ERROR " + ALREADY_RUNNING), GetParam().refusals) << DaemonLogText();
    EXPECT_EQ(ServersStarted(), GetParam().serversStarted);

    EXPECT_EQ(serving->Stop(), 0);
    ExpectLibvirtPinning(web);
    ExpectLibvirtPinning(db);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondDaemonTest,
    testing::Values(SecondDaemonCase{"LiveDaemonRefusesTheSecond", SecondBesideALiveOne, 1, 1},
                    SecondDaemonCase{"KilledDaemonsLeftoversDoNotStopTheNext", SecondAfterOneKilled, 0, 2},
                    SecondDaemonCase{"TwoStartedAtOnceLeaveOneRunning", TwoAtTheSameInstant, 1, 1}),
    [](const testing::TestParamInfo<SecondDaemonCase>& info) { return info.param.name; });

}  // namespace
