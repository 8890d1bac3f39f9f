// Cost of the scheduler's operations on the large host (320 CPUs) with 16, 64 and 256 placed VMs
// of 1, 2, 4 and 8 vCPUs, and holes left by VMs that stopped. The VMs are simulated ones (stand-in
// QEMU processes, cgroup directories, the stand-in libvirt), so every cpuset write is a real write
// to a tmpfs file and every scan reads the real /proc.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/vm_affinity.h"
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
    // Places the VMs in the order they started, so that every run lays out the same host: in the
    // model's hash order the holes would fall elsewhere each run, and at 16 VMs leave nothing to move.
    size_t PlaceAll(const VmInfoMap& vms, const std::vector<std::string>& startOrder) {
        UpdateDomainInfos_(vms);
        size_t placed = 0;
        for (const std::string& uuid : startOrder) {
            for (auto& [key, domain] : domainMap) {
                if (domain.uuid != uuid) {
                    continue;
                }
                if (!domain.isAssigned && Alloc(domain) == 0 && Assign(domain) == 0) {
                    domain.isAssigned = true;
                }
                placed += domain.isAssigned ? 1 : 0;
            }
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

    // Groups whose slots differ between two models: the moves of a pass from one to the other.
    static size_t MovedGroups(const Model& before, const Model& after) {
        size_t moved = 0;
        for (const auto& [id, group] : after.groups) {
            const auto old = before.groups.find(id);
            moved += old == before.groups.end() || old->second.start != group.start ? 1 : 0;
        }
        return moved;
    }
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
    BenchSched::Model withHoles;  // before the first pass after the holes opened
    BenchSched::Model compacted;  // after it: nothing left to move
    orv::common::VmInfo spare;    // a VM that starts once the model is compacted
    bool spareStarted = false;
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
    std::vector<std::string> startOrder;
    for (int64_t i = 0, placed = 0; placed < vms; ++i) {
        simhost::VmSpec spec;
        spec.name = "vm" + std::to_string(i);
        spec.vcpus = IsHole(i) ? 1 : VcpusOf(placed);
        spec.ioThreads = {{1, ""}};
        startOrder.push_back(simhost::StartVm(spec).uuid);
        if (IsHole(i)) {
            holes.push_back(spec.name);
        }
        placed += IsHole(i) ? 0 : 1;
    }
    const VmInfoMap all = Scan();
    if (host->sched.PlaceAll(all, startOrder) != all.size()) {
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
    host->sched.ClusterCompaction_();
    host->compacted = host->sched.Save();
    return host;
}

// A 4-vCPU VM that starts on the compacted host, as the event handler hands it over.
const orv::common::VmInfo& SpareVm(PlacedHost& host) {
    if (!host.spareStarted) {
        simhost::VmSpec spec;
        spec.name = "spare";
        spec.vcpus = 4;
        spec.ioThreads = {{1, ""}};
        const std::string uuid = simhost::StartVm(spec).uuid;
        const VmInfoMap all = Scan();
        const auto found = all.find(uuid);
        if (found == all.end()) {
            throw std::runtime_error("the scan does not see the spare VM");
        }
        host.spare = found->second;
        host.spareStarted = true;
    }
    return host.spare;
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
        if (host && host->spareStarted) {
            simhost::StopVm("spare");
        }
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
    const size_t moved = BenchSched::MovedGroups(host.withHoles, host.compacted);
    state.counters["moved_groups"] = static_cast<double>(moved);
    state.counters["per_move"] = benchmark::Counter(
        static_cast<double>(moved), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The scan of the five-second pass: libvirt's view of every VM, then its QEMU process in /proc.
void BM_VmInfoScan(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Scan());
    }
    PerVm(state, host.vms);
}

// The five-second pass when nothing changed: the scan, the placement half and a compaction pass
// with nothing to move.
void BM_PassNothingNew(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    host.sched.Restore(host.compacted);
    for (auto _ : state) {
        if (host.sched.UpdateDomainInfosAndSched() != 0) {
            state.SkipWithError("the pass failed");
            break;
        }
        host.sched.ClusterCompaction();
    }
    if (host.sched.Domains() != static_cast<size_t>(host.vms)) {
        state.SkipWithError("the pass changed the placed VMs");
    }
    PerVm(state, host.vms);
}

void BM_AffinityQueryAll(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    host.sched.Restore(host.compacted);
    size_t bytes = 0;
    for (auto _ : state) {
        orv::common::VmAffinityMap vms;
        host.sched.GetAffinityInfo("all", vms);
        bytes = orv::common::AffinityMapToStr(vms).size();
        if (vms.size() != static_cast<size_t>(host.vms)) {
            state.SkipWithError("the query missed VMs");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    PerVm(state, host.vms);
}

// One VM start placed on the host: NUMA choice, allocation, its vCPU, emulator and IO-thread pinning.
void BM_AddDomainInfo(benchmark::State& state) {
    PlacedHost& host = HostOf(state.range(0));
    const orv::common::VmInfo& spare = SpareVm(host);
    for (auto _ : state) {
        state.PauseTiming();
        host.sched.Restore(host.compacted);
        state.ResumeTiming();
        if (host.sched.AddDomainInfo(spare) != 0) {
            state.SkipWithError("the start was not placed");
            break;
        }
    }
    PerVm(state, host.vms);
}

void RegisterAll() {
    for (const int64_t vms : SIZES) {
        benchmark::RegisterBenchmark("BM_CompactionPass", BM_CompactionPass)->Arg(vms)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_VmInfoScan", BM_VmInfoScan)->Arg(vms)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_PassNothingNew", BM_PassNothingNew)->Arg(vms)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_AffinityQueryAll", BM_AffinityQueryAll)
            ->Arg(vms)
            ->Unit(benchmark::kMicrosecond);
        // Last of each size: the spare VM it starts would be new to a pass.
        benchmark::RegisterBenchmark("BM_AddDomainInfo", BM_AddDomainInfo)->Arg(vms)->Unit(benchmark::kMicrosecond);
    }
}

// Per VM at each size, and the growth of one operation from 16 to 256 VMs; judged against linear
// growth only where the operation has as much to do per VM at every size.
void PrintOperationFigures(const orv::bench::RecordingReporter& results, const std::string& benchmark,
                           const std::string& label, bool judged = true) {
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
        if (judged) {
            PrintFigure(label + " growth, 16 to 256 VMs", Ratio(growth), "<= 20x", growth <= 20);
        } else {
            PrintFigure(label + " growth, 16 to 256 VMs", Ratio(growth));
        }
    }
}

void PrintModelFigures(const orv::bench::RecordingReporter& results) {
    using namespace orv::bench;
    // One VM in 17 leaves a hole and every later group of its node moves up, so the moves grow
    // with holes x VMs per node (one hole and one move at 16 VMs): the pass has more to do per VM
    // the more VMs there are, and what each move costs is what tells the code's own growth.
    PrintOperationFigures(results, "BM_CompactionPass", "Compaction pass over holes", false);
    const Measured* small = results.Find("BM_CompactionPass/16");
    const Measured* large = results.Find("BM_CompactionPass/256");
    if (small != nullptr && large != nullptr && small->counters.count("per_move") != 0) {
        const double smallMoves = small->counters.at("moved_groups");
        const double largeMoves = large->counters.at("moved_groups");
        PrintFigure(
            "Compaction pass, groups moved at 16 / 256 VMs",
            std::to_string(static_cast<int>(smallMoves)) + " / " + std::to_string(static_cast<int>(largeMoves)));
        // Without a move at either size there is no cost per move to compare.
        if (smallMoves > 0 && largeMoves > 0) {
            const double growth = large->counters.at("per_move") / small->counters.at("per_move");
            PrintFigure("Compaction pass, cost per moved group growth, 16 to 256 VMs", Ratio(growth), "<= 1.25x",
                        growth <= 1.25);
        }
    }
    PrintOperationFigures(results, "BM_VmInfoScan", "VM scan of the pass (libvirt + /proc)");
    PrintOperationFigures(results, "BM_PassNothingNew", "Pass with nothing new (scan + placement + compaction)");
    PrintOperationFigures(results, "BM_AddDomainInfo", "AddDomainInfo, one 4-vCPU VM");
    PrintOperationFigures(results, "BM_AffinityQueryAll", "GetAffinityInfo(\"all\") + reply text");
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
