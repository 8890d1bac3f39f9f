// Cost of the scheduler's operations on the large host (320 CPUs) with 16, 64 and 256 placed VMs
// of 1, 2, 4 and 8 vCPUs, and holes left by VMs that stopped. The VMs are simulated ones (stand-in
// QEMU processes, cgroup directories, the stand-in libvirt), so every cpuset write is a real write
// to a tmpfs file and every scan reads the real /proc.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/vm_info.h"
#include "figures.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "testkit/simhost.h"

namespace {

using orv::common::VmDomain;
using orv::common::VmInfoMap;
using orv::sched::acquire::LibvirtHelper;

const std::vector<int64_t> SIZES = {16, 64, 256};

// A scheduler of the benchmark's own, whose model can be saved and put back between iterations.
class BenchSched : public orv::sched::ClusterSched {
public:
    struct Model {
        decltype(numaClusterMap) clusters;
        decltype(domainMap) domains;
        decltype(entityMap) entities;
        decltype(groupMap) groups;
    };

    Model Save() const { return Model{numaClusterMap, domainMap, entityMap, groupMap}; }
    void Restore(const Model& model) {
        numaClusterMap = model.clusters;
        domainMap = model.domains;
        entityMap = model.entities;
        groupMap = model.groups;
    }

    // Every stored domain allocated and placed, as the start-up placement does.
    size_t PlaceAll(const VmInfoMap& vms) {
        UpdateDomainInfos_(vms);
        size_t placed = 0;
        for (auto& [key, domain] : domainMap) {
            if (!domain.isAssigned && Alloc(domain) == 0 && Assign(domain) == 0) {
                domain.isAssigned = true;
            }
            placed += domain.isAssigned ? 1 : 0;
        }
        return placed;
    }

    // What a stop event leaves: the VM's domains give up their entities and slots and are forgotten.
    void Forget(const std::string& uuid) {
        for (VmDomain& domain : GetDomainsByUuid(uuid)) {
            VmDomain& stored = domainMap.at(orv::common::DomainKey(domain.uuid, domain.numaId));
            Unassign(stored);
            Free(stored);
            domainMap.erase(orv::common::DomainKey(domain.uuid, domain.numaId));
        }
    }

    size_t Domains() const { return domainMap.size(); }
};

// The vCPU count of the i-th VM: every size holds 1, 2, 4 and 8 vCPUs, and 256 VMs (300 vCPUs)
// still fit the 320 CPUs beside the holes.
int VcpusOf(int64_t i) {
    switch (i % 64) {
        case 0:
            return 8;
        case 1:
            return 4;
        case 2:
            return 2;
        default:
            return 1;
    }
}

// One VM in 17 stops after placement and leaves its slot as a hole.
bool IsHole(int64_t i) {
    return i % 17 == 8;
}

VmInfoMap Scan() {
    VmInfoMap vms;
    if (LibvirtHelper::GetInstance().GetVmInfoList(vms) != 0) {
        throw std::runtime_error("the VM scan failed");
    }
    return vms;
}

// The host of one size: its VMs running and placed, the holes stopped and forgotten, the first
// compaction pass not yet run.
struct PlacedHost {
    int64_t vms = 0;
    BenchSched sched;
    BenchSched::Model withHoles;
    std::vector<std::string> names;
};

void StopAllVms() {
    for (const auto& vm : simhost::ListVms()) {
        simhost::StopVm(vm.name);
    }
}

std::unique_ptr<PlacedHost> BuildHost(int64_t vms) {
    StopAllVms();
    auto host = std::make_unique<PlacedHost>();
    host->vms = vms;
    if (host->sched.InitClusterInfo() != 0) {
        throw std::runtime_error("the cluster model did not build");
    }
    std::vector<std::string> holes;
    for (int64_t i = 0, placed = 0; placed < vms; ++i) {
        simhost::VmSpec spec;
        spec.name = "vm" + std::to_string(i);
        spec.vcpus = IsHole(i) ? 1 : VcpusOf(placed);
        spec.ioThreads = {{1, ""}};
        simhost::StartVm(spec);
        (IsHole(i) ? holes : host->names).push_back(spec.name);
        placed += IsHole(i) ? 0 : 1;
    }
    const VmInfoMap all = Scan();
    if (host->sched.PlaceAll(all) != all.size()) {
        throw std::runtime_error("not every VM was placed");
    }
    host->sched.ClusterCompaction_();  // pins the emulator and IO threads
    for (const auto& name : holes) {
        const std::string uuid = simhost::GetVm(name).uuid;
        simhost::StopVm(name);
        host->sched.Forget(uuid);
    }
    if (Scan().size() != static_cast<size_t>(vms)) {
        throw std::runtime_error("the scan does not see every running VM");
    }
    host->withHoles = host->sched.Save();
    return host;
}

PlacedHost& HostOf(int64_t vms) {
    static std::unique_ptr<PlacedHost> host;
    static bool connected = false;
    if (!connected) {
        if (LibvirtHelper::GetInstance().Init() != 0) {
            throw std::runtime_error("no connection to the stand-in libvirt");
        }
        connected = true;
    }
    if (!host || host->vms != vms) {
        host.reset();
        host = BuildHost(vms);
    }
    return *host;
}

void PerVm(benchmark::State& state, int64_t vms) {
    state.counters["vms"] = static_cast<double>(vms);
    state.counters["per_vm"] = benchmark::Counter(
        static_cast<double>(vms), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One compaction pass over the holes: groups slide down and are pulled from the next cluster,
// their vCPU threads and their VMs' emulator and IO threads are pinned again.
void BM_CompactionPass(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        host.sched.Restore(host.withHoles);
        state.ResumeTiming();
        host.sched.ClusterCompaction_();
    }
    PerVm(state, host.vms);
}

// The scan of the five-second pass: libvirt's view of every VM, then its QEMU process in /proc.
void BM_VmInfoScan(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Scan());
    }
    PerVm(state, host.vms);
}

void RegisterAll() {
    for (const int64_t vms : SIZES) {
        benchmark::RegisterBenchmark("BM_CompactionPass", BM_CompactionPass)->Arg(vms)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_VmInfoScan", BM_VmInfoScan)->Arg(vms)->Unit(benchmark::kMicrosecond);
    }
}

// Per VM at each size, and the growth of one operation from 16 to 256 VMs.
void PrintOperationFigures(const orv::bench::RecordingReporter& results, const std::string& benchmark,
                           const std::string& label) {
    using namespace orv::bench;
    for (const int64_t vms : SIZES) {
        if (const Measured* m = results.Find(benchmark + "/" + std::to_string(vms))) {
            PrintFigure(label + ", " + std::to_string(vms) + " VMs (per VM)", Seconds(m->cpuSeconds / vms));
        }
    }
    const Measured* small = results.Find(benchmark + "/16");
    const Measured* large = results.Find(benchmark + "/256");
    if (small != nullptr && large != nullptr) {
        const double growth = large->cpuSeconds / small->cpuSeconds;
        PrintFigure(label + " growth, 16 to 256 VMs", Ratio(growth), "<= 20x", growth <= 20);
    }
}

void PrintModelFigures(const orv::bench::RecordingReporter& results) {
    PrintOperationFigures(results, "BM_CompactionPass", "Compaction pass over holes");
}

}  // namespace

int main(int argc, char** argv) {
    if (!simhost::InsideSimulatedHost()) {
        std::fprintf(stderr, "sched_model_bench: runs only inside the simulated host (scripts/bench.sh)\n");
        return 77;
    }
    RegisterAll();
    return orv::bench::RunAndReport(argc, argv, PrintModelFigures);
}
