// Cost of the /proc discovery: one walk of /proc per scan, whatever the number of UUIDs, and
// one walk of a QEMU process's task directory per machine.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "proc_floor.h"
#include "qemu_like_processes.h"

namespace {

using orv::sched::acquire::ProcHelper;
using orv::sched::acquire::ThreadIdMap;

std::vector<std::string> Uuids(int64_t count) {
    std::vector<std::string> uuids;
    for (int64_t i = 0; i < count; ++i) {
        uuids.push_back(orv::bench::NumberedUuid(1000000 + static_cast<uint64_t>(i)));
    }
    return uuids;
}

void BM_GetVmProcList(benchmark::State& state) {
    const auto uuids = Uuids(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcHelper::GetInstance().GetVmProcList(uuids));
    }
    state.counters["uuids"] = static_cast<double>(uuids.size());
}
BENCHMARK(BM_GetVmProcList)->Arg(0)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

orv::bench::QemuLikeProcesses& RunningVms() {
    static orv::bench::QemuLikeProcesses vms;
    return vms;
}

// The scan of a host running this many VMs of 1 to 8 vCPUs, each with its QEMU-like process:
// one walk of /proc matching every command line against every UUID, then one task directory per VM.
void BM_VmScan(benchmark::State& state) {
    auto& vms = RunningVms();
    vms.Resize(static_cast<size_t>(state.range(0)));
    const auto uuids = vms.Uuids();
    for (auto _ : state) {
        const auto found = ProcHelper::GetInstance().GetVmProcList(uuids);
        if (found.size() != uuids.size()) {
            state.SkipWithError("the scan missed VMs");
            break;
        }
    }
    state.counters["vms"] = static_cast<double>(uuids.size());
    state.counters["per_vm"] = benchmark::Counter(
        static_cast<double>(uuids.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Ascending, so that the processes started for one size serve the next.
BENCHMARK(BM_VmScan)->Arg(16)->Arg(64)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_VmScanFloor(benchmark::State& state) {
    auto& vms = RunningVms();
    vms.Resize(static_cast<size_t>(state.range(0)));
    const auto uuids = vms.Uuids();
    std::unordered_map<std::string_view, int> lookup;
    for (size_t i = 0; i < uuids.size(); ++i) {
        lookup.emplace(uuids[i], static_cast<int>(i));
    }
    std::unordered_map<int, std::vector<int>> vcpus;
    for (auto _ : state) {
        if (orv::bench::FloorScan(lookup, vcpus) != uuids.size()) {
            state.SkipWithError("the floor scan missed VMs");
            break;
        }
    }
    state.counters["per_vm"] = benchmark::Counter(
        static_cast<double>(uuids.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VmScanFloor)->Arg(16)->Arg(250)->Arg(2000)->Unit(benchmark::kMillisecond);

std::atomic<bool> stopThreads{false};

void* Idle(void*) {
    while (!stopThreads.load()) {
        usleep(10000);
    }
    return nullptr;
}

// This process plays the QEMU process: it names its own threads like vCPU threads.
void BM_GetVcpuList(benchmark::State& state) {
    std::vector<pthread_t> threads(static_cast<size_t>(state.range(0)));
    stopThreads = false;
    for (size_t i = 0; i < threads.size(); ++i) {
        pthread_create(&threads[i], nullptr, Idle, nullptr);
        pthread_setname_np(threads[i], ("CPU " + std::to_string(i) + "/KVM").c_str());
    }
    const int pid = getpid();
    for (auto _ : state) {
        ThreadIdMap vcpus;
        ProcHelper::GetVcpuList(pid, vcpus);
        benchmark::DoNotOptimize(vcpus);
    }
    stopThreads = true;
    for (auto& thread : threads) {
        pthread_join(thread, nullptr);
    }
}
BENCHMARK(BM_GetVcpuList)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
