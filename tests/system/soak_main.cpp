// The soak: the real orvd in the simulated large host while VMs of mixed sizes start and stop at
// random (seeded) and queries and reassigns arrive. Afterwards the model's invariant must hold,
// every running VM must be placed and orvd's memory must not have grown beyond noise.
// Usage (inside `simhost run --host large.host`): orv_soak SECONDS [SEED]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "running_support.h"

namespace {

using namespace orv::test;
using Clock = std::chrono::steady_clock;

constexpr int NODES = 8;
constexpr int CPUS_PER_NODE = 40;
// VMs pinned to a node take at most this share of its CPUs, and VMs pinned to every CPU at most
// the rest together: orvd may put all of those on one node, and every VM must still fit.
constexpr int NODE_BUDGET = CPUS_PER_NODE * 6 / 10;
constexpr int ANY_NODE_BUDGET = CPUS_PER_NODE - NODE_BUDGET;
// Once this many VMs run, StartOne does nothing until one is stopped.
constexpr size_t MAX_VMS = 40;
// Growth of orvd's resident memory over the run that still counts as noise.
constexpr long MEMORY_NOISE_KB = 8 * 1024;

struct Counts {
    size_t starts = 0;
    size_t stops = 0;
    size_t untracked = 0;  // stops without an event the daemon follows
    size_t restarts = 0;   // VMs started again under the UUID of one that left so
    size_t queries = 0;
    size_t reassigns = 0;
    size_t unanswered = 0;
};

// What the soak expects of one running VM. The node is kept because NodeLoad sums the vCPUs per
// node from it.
struct SoakVm {
    simhost::Vm vm;
    int node = -1;  // -1: pinned to every CPU of the host
};

// The inclusive CPU range of a node in the kernel's list form: node 2 gives "80-119".
std::string NodeCpus(int node) {
    return std::to_string(node * CPUS_PER_NODE) + "-" + std::to_string(node * CPUS_PER_NODE + CPUS_PER_NODE - 1);
}

// Reads the VmRSS line of the process status. stol skips the blanks before the number and stops at
// the unit after it. The result is -1 when the file cannot be read or has no such line, as after
// the process has ended.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class Soak {
public:
    explicit Soak(unsigned seed) : rng_(seed) {}

    // One random action and a pause of 0 to 199 ms. Of ten draws on average four start a VM, three
    // stop one, two query and one reassigns, so the population tends to grow until the limits in
    // StartOne hold it back.
    void Step() {
        switch (Pick(10)) {
            case 0:
            case 1:
            case 2:
            case 3:
                StartOne();
                break;
            case 4:
            case 5:
            case 6:
                StopOne();
                break;
            case 7:
            case 8:
                Query();
                break;
            default:
                Reassign();
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(200)));
    }

    const Counts& counts() const { return counts_; }
    const std::map<std::string, SoakVm>& running() const { return running_; }

private:
    // Gives 0 to n - 1, and n must be positive. Taking the remainder of mt19937 yields the same
    // draws for a seed with every standard library, which uniform_int_distribution does not
    // promise.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // The vCPUs of the VMs pinned to this node (-1: to every CPU).
    int NodeLoad(int node) const {
        int load = 0;
        for (const auto& [name, vm] : running_) {
            load += vm.node == node ? static_cast<int>(vm.vm.vcpuPins.size()) : 0;
        }
        return load;
    }
    int TotalLoad() const {
        int load = 0;
        for (const auto& [name, vm] : running_) {
            load += static_cast<int>(vm.vm.vcpuPins.size());
        }
        return load;
    }

    void StartOne() {
        if (running_.size() >= MAX_VMS) {
            return;
        }
        static const int SIZES[] = {1, 1, 2, 2, 3, 4, 4, 6, 8};
        simhost::VmSpec spec;
        spec.name = "soak" + std::to_string(++serial_);
        // Now and then a VM that left unseen runs again under its UUID, in a new QEMU process.
        const bool again = !leftUnseen_.empty() && Pick(3) == 0;
        if (again) {
            spec.uuid = leftUnseen_.back();
            leftUnseen_.pop_back();
        }
        spec.vcpus = SIZES[Pick(sizeof(SIZES) / sizeof(SIZES[0]))];
        int node = Pick(4) == 0 ? -1 : Pick(NODES);
        if (NodeLoad(node) + spec.vcpus > (node >= 0 ? NODE_BUDGET : ANY_NODE_BUDGET)) {
            return;
        }
        if (TotalLoad() + spec.vcpus > NODES * NODE_BUDGET / 2) {
            return;
        }
        spec.pin = node >= 0 ? NodeCpus(node) : "";
        if (Pick(2) == 0) {
            spec.ioThreads = {{1, node >= 0 ? NodeCpus(node) : "0-319"}};
        }
        running_[spec.name] = SoakVm{simhost::StartVm(spec), node};
        ++counts_.starts;
        counts_.restarts += again ? 1 : 0;
    }

    void StopOne() {
        if (running_.empty()) {
            return;
        }
        auto it = std::next(running_.begin(), Pick(static_cast<int>(running_.size())));
        // The first three end in a stop event the daemon follows; the others only the five-second
        // pass finds out about.
        static const simhost::StopHow HOWS[] = {simhost::StopHow::Destroy,  simhost::StopHow::Shutdown,
                                                simhost::StopHow::Host,     simhost::StopHow::Crashed,
                                                simhost::StopHow::Migrated, simhost::StopHow::Saved,
                                                simhost::StopHow::Failed,   simhost::StopHow::Vanished};
        const int how = Pick(static_cast<int>(sizeof(HOWS) / sizeof(HOWS[0])));
        simhost::StopVm(it->first, HOWS[how]);
        if (how >= 3) {
            ++counts_.untracked;
            leftUnseen_.push_back(it->second.vm.uuid);
        }
        running_.erase(it);
        ++counts_.stops;
    }

    // With VMs running, "all", a name and a UUID each come up about a third of the time. With none
    // running it is "all", whose error reply still counts as an answer.
    std::string RandomScope() {
        if (running_.empty() || Pick(3) == 0) {
            return "all";
        }
        const SoakVm& vm = std::next(running_.begin(), Pick(static_cast<int>(running_.size())))->second;
        return Pick(2) == 0 ? vm.vm.name : vm.vm.uuid;
    }

    // Looks only at the start of the reply, so any return code passes. Request's own "connect
    // failed" and "write failed" texts, and an empty reply, count as unanswered.
    void Answered(const std::string& reply) { counts_.unanswered += reply.rfind("\"retCode\":", 0) == 0 ? 0 : 1; }
    void Query() {
        Answered(Request("queryaffinity;scope:" + RandomScope()));
        ++counts_.queries;
    }
    void Reassign() {
        Answered(Request("optreassign;scope:" + RandomScope()));
        ++counts_.reassigns;
    }

    std::mt19937 rng_;
    std::map<std::string, SoakVm> running_;
    std::vector<std::string> leftUnseen_;  // UUIDs of VMs that stopped without a followed event
    Counts counts_;
    size_t serial_ = 0;
};

// One VM of the affinity body: its UUID, its vCPUs' host CPUs and its groups.
struct Booked {
    std::string uuid;
    // Maps the vCPU number to its host CPU. A negative CPU is kept as it came, and CheckInvariant
    // reports it.
    std::map<int, int> vcpuCpu;
    // The group covers start up to, but not including, start + nrCpus within its cluster and
    // layer.
    struct Group {
        int cluster;
        int layer;
        int start;
        int nrCpus;
    };
    std::vector<Group> groups;
};

// Picks the values out with regular expressions because the body leaves its names and UUIDs
// unquoted and so is not valid JSON. A changed field order or spelling in the reply makes matches
// vanish instead of raising an error.
std::vector<Booked> ParseAffinityBody(const std::string& reply) {
    static const std::regex VM_HEAD(R"(\{"uuid":([0-9a-f-]+),"name":)");
    static const std::regex GROUP(R"("clusterId":(\d+),"layerId":(\d+),"start":(\d+),"nrCpus":(\d+))");
    static const std::regex VCPU(R"("vcpu":(\d+),"pid":-?\d+,"cpuIdx":(-?\d+))");
    // Each head is kept with its position, which marks where that VM's part of the text begins.
    std::vector<std::pair<size_t, std::string>> heads;
    for (std::sregex_iterator it(reply.begin(), reply.end(), VM_HEAD), end; it != end; ++it) {
        heads.emplace_back(static_cast<size_t>(it->position()), (*it)[1].str());
    }
    std::vector<Booked> out;
    for (size_t i = 0; i < heads.size(); ++i) {
        // A part ends where the next head starts, and the last one at the end of the reply. This
        // is what ties groups and vCPUs to the right VM.
        size_t to = i + 1 < heads.size() ? heads[i + 1].first : reply.size();
        const std::string part = reply.substr(heads[i].first, to - heads[i].first);
        Booked booked;
        booked.uuid = heads[i].second;
        for (std::sregex_iterator it(part.begin(), part.end(), GROUP), end; it != end; ++it) {
            booked.groups.push_back(
                {std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
        }
        for (std::sregex_iterator it(part.begin(), part.end(), VCPU), end; it != end; ++it) {
            booked.vcpuCpu[std::stoi((*it)[1])] = std::stoi((*it)[2]);
        }
        out.push_back(booked);
    }
    return out;
}

// The invariant after the run; each broken rule is one line of the result. vcpusChecked counts
// the booked vCPUs looked at, so that a body that parsed as nothing cannot pass unseen.
std::vector<std::string> CheckInvariant(const std::map<std::string, SoakVm>& running, size_t& vcpusChecked) {
    std::vector<std::string> broken;
    vcpusChecked = 0;
    // All checks use this one answer, while the cpuset files are read afterwards. The caller
    // therefore has to stop changing VMs and let the daemon settle first.
    const std::string reply = Request("queryaffinity;scope:all");
    const std::vector<Booked> booked = running.empty() ? std::vector<Booked>{} : ParseAffinityBody(reply);
    // The pointers refer into running, which stays unchanged during the check.
    std::map<std::string, const SoakVm*> byUuid;
    for (const auto& [name, vm] : running) {
        byUuid[vm.vm.uuid] = &vm;
    }
    std::set<std::string> seen;
    std::map<int, std::string> cpuOwner;
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> clusterRuns;
    for (const Booked& b : booked) {
        seen.insert(b.uuid);
        auto vm = byUuid.find(b.uuid);
        // The soak no longer runs a VM with this UUID. Its vCPUs and groups are left out of the
        // later checks, so it gives a single line.
        if (vm == byUuid.end()) {
            broken.push_back("a stopped VM still has groups or entities: " + b.uuid);
            continue;
        }
        const simhost::Vm& v = vm->second->vm;
        if (b.vcpuCpu.size() != v.vcpuPins.size()) {
            broken.push_back(v.name + ": " + std::to_string(b.vcpuCpu.size()) + " of " +
                             std::to_string(v.vcpuPins.size()) + " vCPUs booked");
        }
        for (const auto& [vcpu, cpu] : b.vcpuCpu) {
            ++vcpusChecked;
            const std::string who = v.name + " vcpu" + std::to_string(vcpu);
            // This has to come before the pinning is looked up, since a vCPU number beyond the
            // VM's own would index past the end of vcpuPins.
            if (cpu < 0 || vcpu >= static_cast<int>(v.vcpuPins.size())) {
                broken.push_back(who + " has no CPU");
                continue;
            }
            if (CpuSet(v.vcpuPins[vcpu]).count(cpu) == 0) {
                broken.push_back(who + " on CPU " + std::to_string(cpu) + ", outside its pinning " + v.vcpuPins[vcpu]);
            }
            // The file must hold exactly this one CPU; a wider set that merely contains it is
            // reported too.
            if (VcpuCpus(v, vcpu) != std::set<int>{cpu}) {
                broken.push_back(who + ": cpuset file disagrees with the model's CPU " + std::to_string(cpu));
            }
            // One map serves all VMs, so clashes within a VM and between VMs both show. emplace
            // keeps the first entry when the CPU is taken, which lets the message name both
            // holders.
            auto [owner, fresh] = cpuOwner.emplace(cpu, who);
            if (!fresh) {
                broken.push_back("CPU " + std::to_string(cpu) + " booked twice: " + owner->second + " and " + who);
            }
        }
        for (const Booked::Group& g : b.groups) {
            clusterRuns[{g.cluster, g.layer}].emplace_back(g.start, g.start + g.nrCpus);
        }
    }
    for (auto& [cluster, runs] : clusterRuns) {
        // Sorted by start, any overlap shows between some pair of neighbours. Runs 0-4 and 4-8
        // only touch and pass, since the end is exclusive; 0-4 and 2-6 are reported because 2 < 4.
        std::sort(runs.begin(), runs.end());
        for (size_t i = 1; i < runs.size(); ++i) {
            if (runs[i].first < runs[i - 1].second) {
                broken.push_back("groups overlap in cluster " + std::to_string(cluster.first));
            }
        }
    }
    // The opposite direction to the check for stopped VMs: each VM the soak believes is running
    // must have appeared in the answer.
    for (const auto& [uuid, vm] : byUuid) {
        if (seen.count(uuid) == 0) {
            broken.push_back("running VM not placed: " + vm->vm.name);
        }
    }
    // With no VM running the answer was not parsed, so it is compared whole with the daemon's
    // reply for an empty model.
    if (running.empty() && reply != Reply(1, "No affinity information available")) {
        broken.push_back("no VM runs, yet the model answers: " + reply.substr(0, 200));
    }
    return broken;
}

// What the daemon logged of each running VM it did not place, so that a broken run can be read.
void PrintLogOfUnplacedVms(const std::vector<std::string>& broken, const std::map<std::string, SoakVm>& running,
                           const std::string& daemonLog) {
    const std::string unplaced = "running VM not placed: ";
    for (const std::string& line : broken) {
        const auto vm = line.rfind(unplaced, 0) == 0 ? running.find(line.substr(unplaced.size())) : running.end();
        if (vm == running.end()) {
            continue;
        }
        std::printf("soak: the daemon's log of %s (uuid %s, pid %d, %zu vCPUs pinned to %s):\n", vm->first.c_str(),
                    vm->second.vm.uuid.c_str(), static_cast<int>(vm->second.vm.pid), vm->second.vm.vcpuPins.size(),
                    vm->second.vm.vcpuPins.empty() ? "" : vm->second.vm.vcpuPins.front().c_str());
        std::istringstream log(daemonLog);
        for (std::string entry; std::getline(log, entry);) {
            if (entry.find(vm->second.vm.uuid) != std::string::npos) {
                std::printf("  %s\n", entry.c_str());
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: orv_soak SECONDS [SEED]\n";
        return 2;
    }
    if (!simhost::InsideSimulatedHost()) {
        std::cerr << "orv_soak: run me inside the simulated large host (scripts/soak.sh does)\n";
        return 2;
    }
    const auto duration = std::chrono::seconds(std::stol(argv[1]));
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1;

    RunningOrvd orvd;
    if (!orvd.WaitServing()) {
        std::cerr << "soak: orvd did not start serving\n" << DaemonLogText();
        return 1;
    }
    const pid_t pid = orvd.Process().Pid();
    Soak soak(seed);
    const auto start = Clock::now();
    const auto warmUp = start + std::min<Clock::duration>(duration / 5, std::chrono::seconds(60));
    long baselineKb = -1;
    while (Clock::now() - start < duration && orvd.Process().Running()) {
        soak.Step();
        if (baselineKb < 0 && Clock::now() > warmUp) {
            baselineKb = ResidentKb(pid);
        }
    }
    if (!orvd.Process().Running()) {
        std::cerr << "soak: orvd ended during the run\n" << orvd.Process().Stderr();
        return 1;
    }
    // Two passes after the last change: every event handled, the compaction settled.
    const size_t passes = CountLogLines("INFO Wait next compaction.");
    Eventually([passes] { return CountLogLines("INFO Wait next compaction.") >= passes + 2; }, 60s);
    size_t vcpusChecked = 0;
    const std::vector<std::string> broken = CheckInvariant(soak.running(), vcpusChecked);
    const long finalKb = ResidentKb(pid);
    const size_t passesSurvived = CountLogLines("INFO Wait next compaction.");
    const std::string daemonLog = DaemonLogText();
    const int stopStatus = orvd.Stop();

    const Counts& c = soak.counts();
    std::printf("soak: %lds, seed %u, large host\n", static_cast<long>(duration.count()), seed);
    std::printf(
        "soak: VM starts: %zu (%zu under the UUID of a VM that left unseen), VM stops: %zu (%zu without a "
        "followed stop event)\n",
        c.starts, c.restarts, c.stops, c.untracked);
    std::printf("soak: requests: %zu (%zu queries, %zu reassigns), %zu unanswered\n", c.queries + c.reassigns,
                c.queries, c.reassigns, c.unanswered);
    std::printf("soak: passes survived: %zu\n", passesSurvived);
    std::printf("soak: checked %zu booked vCPUs of %zu running VMs against the model and the cpuset files\n",
                vcpusChecked, soak.running().size());
    std::printf("soak: orvd memory: %ld kB after warm-up, %ld kB at the end\n", baselineKb, finalKb);
    bool ok = broken.empty() && c.unanswered == 0 && stopStatus == 0;
    for (const std::string& line : broken) {
        std::printf("soak: invariant broken: %s\n", line.c_str());
    }
    PrintLogOfUnplacedVms(broken, soak.running(), daemonLog);
    if (baselineKb > 0 && finalKb - baselineKb > MEMORY_NOISE_KB) {
        std::printf("soak: memory grew by %ld kB\n", finalKb - baselineKb);
        ok = false;
    }
    if (stopStatus != 0) {
        std::printf("soak: orvd stopped with %d\n", stopStatus);
    }
    std::printf("soak: invariant check: %s\n", broken.empty() ? "holds (no slot booked twice, every vCPU "
                                                                "on a CPU of its pinning, no stopped VM left, every "
                                                                "running VM placed)"
                                                              : "BROKEN");
    return ok ? 0 : 1;
}
