// Cost of the /proc discovery: one walk of /proc per scan, whatever the number of UUIDs, and
// one walk of a QEMU process's task directory per machine.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "orvd/acquire/libvirt_helper/proc_helper.h"

namespace {

using orv::sched::acquire::ProcHelper;
using orv::sched::acquire::ThreadIdMap;

std::vector<std::string> Uuids(int64_t count) {
    std::vector<std::string> uuids;
    for (int64_t i = 0; i < count; ++i) {
        std::string tail = std::to_string(100000000000 + i);
        uuids.push_back("6c1b5b0e-0000-4000-8000-" + tail.substr(tail.size() - 12));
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
