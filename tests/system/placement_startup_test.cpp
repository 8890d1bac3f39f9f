// orvd started on the reference host (node 0: clusters 0 = CPUs 0-3 and 1 = 4-7; node 1: clusters
// 2 = 8-11 and 3 = 12-15) with two VMs already running places both before it serves anything.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_process.h"
#include "testkit/simhost.h"

using namespace std::chrono_literals;

namespace {

std::string g_orvd;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits, within a generous bound, until the log holds every one of the lines' texts.
bool WaitForLog(const std::vector<std::string>& texts, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = ReadWhole("/var/log/orv/orvd.log");
        bool all = true;
        for (const std::string& text : texts) {
            all = all && log.find(text) != std::string::npos;
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Each vCPU file holds one CPU; together they are a run of consecutive CPUs of one node.
std::set<int> PlacedCpus(const simhost::Vm& vm) {
    std::set<int> cpus;
    for (const auto& [vcpu, tid] : vm.vcpuTids) {
        const std::string text = simhost::CgroupFile(vm, "vcpu" + std::to_string(vcpu) + "/cpuset.cpus");
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos)
            << vm.name << " vcpu" << vcpu << ": " << text;
        cpus.insert(std::stoi(text));
    }
    EXPECT_EQ(cpus.size(), vm.vcpuTids.size()) << vm.name << ": two vCPUs share a CPU";
    EXPECT_EQ(*cpus.rbegin() - *cpus.begin() + 1, static_cast<int>(cpus.size())) << vm.name << ": not one run";
    return cpus;
}

std::string CpuText(const std::set<int>& cpus) {
    std::string text;
    for (const int cpu : cpus) {
        text += (text.empty() ? "" : " ") + std::to_string(cpu);
    }
    return text;
}

TEST(PlacementAtStartUp, EveryVcpuOfTheRunningVmsGetsOneCpuOfItsRunAndTheFirstPassPinsTheRest) {
    ASSERT_TRUE(simhost::InsideSimulatedHost());
    const simhost::Vm web = simhost::StartVm({"web", 4, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    const simhost::Vm db = simhost::StartVm({"db", 2, "0-15", {}, {}, "0-15", ""});
    orv::test::DaemonProcess daemon(g_orvd, {"start", "server"});
    ASSERT_TRUE(WaitForLog(
        {"Assign successfully, uuid=" + web.uuid + ", numaId=0", "Assign successfully, uuid=" + db.uuid + ", numaId=0"},
        60s))
        << ReadWhole("/var/log/orv/orvd.log");
    // Both go to node 0: the fuller node that still fits; the first to be placed takes cluster 0.
    const std::set<int> webCpus = PlacedCpus(web);
    const std::set<int> dbCpus = PlacedCpus(db);
    std::set<int> all = webCpus;
    all.insert(dbCpus.begin(), dbCpus.end());
    EXPECT_EQ(all.size(), 6U) << "the two VMs share a CPU";
    EXPECT_LE(*all.rbegin(), 7) << "a VM left node 0";
    EXPECT_TRUE(webCpus == std::set<int>({0, 1, 2, 3}) || webCpus == std::set<int>({4, 5, 6, 7}))
        << "4 vCPUs take one whole cluster";
    // The emulator and IO threads wait for the first compaction pass, then get the VM's CPUs.
    ASSERT_TRUE(WaitForLog({"Assign emulator cpu successfully, vm_uuid=" + web.uuid,
                            "Assign emulator cpu successfully, vm_uuid=" + db.uuid,
                            "Assign ioThread cpu successfully, vm_uuid=" + web.uuid},
                           60s))
        << ReadWhole("/var/log/orv/orvd.log");
    EXPECT_EQ(simhost::CgroupFile(web, "emulator/cpuset.cpus"), CpuText(webCpus));
    EXPECT_EQ(simhost::CgroupFile(web, "iothread1/cpuset.cpus"), CpuText(webCpus));
    EXPECT_EQ(simhost::CgroupFile(db, "emulator/cpuset.cpus"), CpuText(dbCpus));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Stdout() << daemon.Stderr();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        return 2;
    }
    g_orvd = argv[1];
    return RUN_ALL_TESTS();
}
