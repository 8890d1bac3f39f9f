// Cost of the /proc discovery: one walk of /proc per scan, whatever the number of UUIDs, and
// one walk of a QEMU process's task directory per machine; beside it, at each size, the least
// system work the same discovery needs.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "figures.h"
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

// Ascending, so that the processes started for one size serve the next; each size's floor runs
// right after its scan, so that both see the same machine.
const std::vector<int64_t> SCAN_SIZES = {16, 64, 250, 1000, 2000};
const bool scansRegistered = [] {
    for (const int64_t vms : SCAN_SIZES) {
        benchmark::RegisterBenchmark("BM_VmScan", BM_VmScan)->Arg(vms)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_VmScanFloor", BM_VmScanFloor)->Arg(vms)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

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

void PrintScanFigures(const orv::bench::RecordingReporter& results) {
    using namespace orv::bench;
    const Measured* small = results.Find("BM_VmScan/16");
    const Measured* mid = results.Find("BM_VmScan/250");
    const Measured* large = results.Find("BM_VmScan/2000");
    const Measured* midFloor = results.Find("BM_VmScanFloor/250");
    if (mid != nullptr) {
        PrintFigure("VM scan at 250 VMs (CPU per scan)", Seconds(mid->cpuSeconds));
    }
    if (large != nullptr) {
        PrintFigure("VM scan at 2000 VMs (CPU per scan)", Seconds(large->cpuSeconds));
    }
    if (small != nullptr && large != nullptr) {
        const double growth = large->cpuSeconds / small->cpuSeconds;
        PrintFigure("VM scan growth, 16 to 2000 VMs (125x the VMs)", Ratio(growth), "<= 156x (linear)", growth <= 156);
    }
    if (mid != nullptr && midFloor != nullptr) {
        const double ratio = mid->cpuSeconds / midFloor->cpuSeconds;
        PrintFigure("VM scan / its floor at 250 VMs", Ratio(ratio), "<= 2x", ratio <= 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return orv::bench::RunAndReport(argc, argv, PrintScanFigures);
}
