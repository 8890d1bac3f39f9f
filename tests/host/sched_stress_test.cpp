// Queries, five-second passes, VM starts and stops and administrator requests on threads of their
// own, all at once (reference host: node 0 = CPUs 0-7, node 1 = CPUs 8-15). Each query must see a
// whole model; once the threads are joined and the passes have caught up, the model is consistent
// and every running VM is placed exactly as its cpuset files say.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/vm_affinity.h"
#include "sched_compaction_support.h"

namespace orv::test {
namespace {

using common::VmDomain;

// Each round starts one VM and stops the one started two rounds before; rounds go on until both
// counts are reached, so the outcome (the last two VMs running) does not depend on the speeds.
constexpr int ROUNDS = 24;
constexpr int MIN_PASSES = 120;

class SchedStress : public CompactionTest {
protected:
    // Every placed vCPU of one query sits on a CPU of its own: a query never sees a half-done change.
    void QueryUntilDone() {
        while (!done.load()) {
            common::VmAffinityMap out;
            sched.GetAffinityInfo("all", out);
            std::set<int32_t> cpus;
            size_t placed = 0;
            for (const auto& [uuid, vm] : out) {
                for (const auto& [numaId, part] : vm.domainAffinityMap) {
                    for (const auto& [vcpu, info] : part.vcpuAffinityInfoMap) {
                        cpus.insert(info.cpuIdx);
                        ++placed;
                        if (info.cpuIdx < 0 || info.cpuIdx > 15) {
                            badQueries.fetch_add(1);
                        }
                    }
                }
            }
            if (cpus.size() != placed) {
                badQueries.fetch_add(1);
            }
            queries.fetch_add(1);
        }
    }
    void PassUntilDone() {
        while (!done.load()) {
            (void)sched.UpdateDomainInfosAndSched();
            sched.ClusterCompaction();
            passes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no lock is fair: let the others in
        }
    }
    void RequestUntilDone() {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2 == 0) {
                sched::Args::SetSchedPolicy("affinity");
                sched.ReSetSchedPolicy();
            } else {
                (void)sched.ReSchedVm("all");
            }
            requests.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void StartAndStop() {
        std::vector<simhost::Vm> started;
        for (int round = 0; round < ROUNDS || passes.load() < MIN_PASSES; ++round) {
            const std::string pin = round % 2 == 0 ? "0-7" : "8-15";
            started.push_back(simhost::StartVm({"s" + std::to_string(round), 2, pin, {}, {{1, pin}}, pin, ""}));
            (void)sched.AddDomainInfo(VmInfoOf(started.back()));
            if (round >= 2) {
                const simhost::Vm& old = started[round - 2];
                simhost::StopVm(old.name);
                sched.DelDomainInfo(old.uuid);
                stopped.push_back(old);
            }
        }
        running.assign(started.end() - 2, started.end());
        starts = started.size();
        done.store(true);
    }

    std::atomic<bool> done{false};
    std::atomic<int> badQueries{0};
    std::atomic<int> queries{0};
    std::atomic<int> passes{0};
    std::atomic<int> requests{0};
    size_t starts = 0;
    std::vector<simhost::Vm> running;
    std::vector<simhost::Vm> stopped;
};

TEST_F(SchedStress, ConcurrentOperationsLeaveAConsistentModelAndMatchingFiles) {
    const simhost::Vm steady = simhost::StartVm({"steady", 3, "0-15", {}, {{1, "0-15"}}, "0-15", ""});
    std::vector<std::thread> threads;
    threads.emplace_back([this] { QueryUntilDone(); });
    threads.emplace_back([this] { QueryUntilDone(); });
    threads.emplace_back([this] { PassUntilDone(); });
    threads.emplace_back([this] { RequestUntilDone(); });
    threads.emplace_back([this] { StartAndStop(); });
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::cout << queries.load() << " queries, " << passes.load() << " passes, " << requests.load()
              << " requests beside " << starts << " starts\n";
    EXPECT_EQ(badQueries.load(), 0) << "of " << queries.load() << " queries";
    EXPECT_GT(passes.load(), 0);
    EXPECT_GT(requests.load(), 0);
    // A pass whose scan began before a stop may bring the stopped VM back for a while; its pinning
    // fails without the VM's cgroup directory, and the following passes let it go again.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(sched.UpdateDomainInfosAndSched(), 0U);
        sched.ClusterCompaction();
    }
    ExpectModelConsistent(sched);
    for (const simhost::Vm& vm : stopped) {
        EXPECT_TRUE(sched.GetDomainsByUuid(vm.uuid).empty()) << vm.name;
    }
    running.push_back(steady);
    size_t domains = 0;
    for (const simhost::Vm& vm : running) {
        const std::vector<VmDomain> parts = sched.GetDomainsByUuid(vm.uuid);
        ASSERT_EQ(parts.size(), 1U) << vm.name;
        ++domains;
        EXPECT_TRUE(parts[0].isAssigned) << vm.name;
        for (const auto& [vcpu, tid] : vm.vcpuTids) {
            ASSERT_EQ(sched.entityMap.count(tid), 1U) << vm.name << " vcpu" << vcpu;
            const common::VmEntity& entity = sched.entityMap.at(tid);
            std::string cpu;
            for (const std::string& id : parts[0].groups) {
                const common::VmGroup& group = sched.groupMap.at(id);
                if (group.entityPids.count(tid) != 0) {
                    const common::Cluster& cluster = sched.numaClusterMap.at(parts[0].numaId).at(group.clusterId);
                    cpu = std::to_string(sched::ClusterSched::SlotCpu(cluster, entity.idx));
                }
            }
            EXPECT_EQ(VcpuFile(vm, vcpu), cpu) << vm.name << " vcpu" << vcpu;
        }
        const std::string groupCpus =
            common::Bitset::GetCpuSetFromDynamicBitset(sched.GetDomainCpuMask(sched.GetDomainsByUuid(vm.uuid)));
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/emulator/cpuset.cpus"), groupCpus) << vm.name;
        EXPECT_EQ(ReadFile(vm.cgroupDir + "/iothread1/cpuset.cpus"), groupCpus) << vm.name;
    }
    EXPECT_EQ(sched.domainMap.size(), domains);
}

}  // namespace
}  // namespace orv::test
