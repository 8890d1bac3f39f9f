// What the running daemon costs the large host (320 CPUs) and how fast it reacts: the real
// `orvd start server` with about 160 stand-in VMs placed, measured from the outside: its CPU time
// from /proc, its memory, the time from an event's delivery by the stand-in libvirt to the last
// cpuset write it causes (inotify), and a query round trip through orvctl. Beside it, in the same
// run, the floor: a minimal loop doing the system work one pass cannot avoid for the same VMs.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/paths.h"
#include "figures.h"
#include "libvirt/libvirt_abi.h"
#include "proc_floor.h"
#include "testkit/simhost.h"

namespace {

using namespace orv::bench;
using Clock = std::chrono::steady_clock;

struct Options {
    bool brief = false;
    int vms = 160;
    int passes = 6;
    int cycles = 1000;
    int latencySamples = 10;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The i-th VM's vCPUs: per 16 VMs ten of 1, four of 2, one of 4 and one of 8 (30 vCPUs), so that
// 160 of them (300 vCPUs) and one more of 4 fit the 320 CPUs.
int VcpusOf(int i) {
    const int k = i % 16;
    return k < 10 ? 1 : k < 14 ? 2 : k == 14 ? 4 : 8;
}

// The daemon, started in the simulated host and stopped with SIGTERM at the end.
class Daemon {
public:
    Daemon() {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(ORV_ORVD_PATH, ORV_ORVD_PATH, "start", "server", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            throw std::runtime_error("cannot start orvd");
        }
        for (int i = 0; i < 300 && access("/var/run/orv", F_OK) != 0; ++i) {
            SleepMs(20);
        }
        SleepMs(500);
    }
    ~Daemon() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t Pid() const { return pid_; }

    // User + system time in seconds, from /proc/<pid>/stat.
    double CpuSeconds() const {
        const std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) {
                utime = std::stoull(field);
            } else if (i == 15) {
                stime = std::stoull(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // A line of /proc/<pid>/status in kB, e.g. "VmRSS".
    double StatusKb(const std::string& key) const {
        std::istringstream in(ReadText("/proc/" + std::to_string(pid_) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) {
                return std::stod(line.substr(key.size() + 1));
            }
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
};

std::vector<std::string> VcpuCpusetFiles(const simhost::Vm& vm) {
    std::vector<std::string> files;
    for (const auto& [vcpu, tid] : vm.vcpuTids) {
        files.push_back(vm.cgroupDir + "/vcpu" + std::to_string(vcpu) + "/cpuset.cpus");
    }
    return files;
}

bool HoldsOneCpu(const std::string& path) {
    const std::string text = ReadText(path);
    return !text.empty() && text.find_first_of(" ,-") == std::string::npos;
}

bool AllPinned(const std::vector<simhost::Vm>& vms) {
    for (const auto& vm : vms) {
        for (const auto& file : VcpuCpusetFiles(vm)) {
            if (!HoldsOneCpu(file)) {
                return false;
            }
        }
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) {
            return true;
        }
        SleepMs(50);
    }
    return done();
}

// Delivery times the stand-in libvirt recorded, by UUID and event number.
int64_t DeliveryNs(const std::string& uuid, int event) {
    std::istringstream in(ReadText("/run/simhost/deliveries"));
    std::string u;
    int e = 0, detail = 0;
    long long ns = 0;
    int64_t last = 0;
    while (in >> u >> e >> detail >> ns) {
        if (u == uuid && e == event) {
            last = ns;
        }
    }
    return last;
}

// Writes to a set of files, as inotify reports them: the time of the last close after a write.
class WriteWatch {
public:
    explicit WriteWatch(const std::vector<std::string>& files) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& file : files) {
            inotify_add_watch(fd_, file.c_str(), IN_CLOSE_WRITE);
        }
        armedNs_ = NowNs();
    }
    ~WriteWatch() { close(fd_); }
    int64_t ArmedNs() const { return armedNs_; }

    // Waits up to `ms` for writes and notes the moment they were reported; returns their count.
    int Wait(int ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) {
            return 0;
        }
        return Drain();
    }

    // Drains the events so far; returns the count and notes the time of the latest.
    int Drain() {
        alignas(inotify_event) char buf[65536];
        int count = 0;
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                ++count;
                p += sizeof(inotify_event) + event->len;
            }
            lastNs_ = NowNs();
        }
        return count;
    }
    int64_t LastNs() const { return lastNs_; }

private:
    int fd_;
    int64_t armedNs_ = 0;
    int64_t lastNs_ = 0;
};

// One pass's unavoidable system work for the running VMs: the libvirt calls that tell their
// pinning, the /proc reads that find their threads. A pass with nothing new needs no write.
class Floor {
public:
    Floor() {
        lib_ = dlopen(simhost::kLibvirtPath, RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) {
            throw std::runtime_error("cannot load the stand-in libvirt");
        }
        open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(lib_, "virConnectOpen"));
        list_ = reinterpret_cast<int (*)(void*, void***, unsigned)>(dlsym(lib_, "virConnectListAllDomains"));
        uuid_ = reinterpret_cast<int (*)(void*, char*)>(dlsym(lib_, "virDomainGetUUIDString"));
        info_ = reinterpret_cast<int (*)(void*, void*)>(dlsym(lib_, "virDomainGetInfo"));
        pins_ = reinterpret_cast<int (*)(void*, int, unsigned char*, int, unsigned)>(
            dlsym(lib_, "virDomainGetVcpuPinInfo"));
        io_ = reinterpret_cast<int (*)(void*, void***, unsigned)>(dlsym(lib_, "virDomainGetIOThreadInfo"));
        ioFree_ = reinterpret_cast<void (*)(void*)>(dlsym(lib_, "virDomainIOThreadInfoFree"));
        emulator_ =
            reinterpret_cast<int (*)(void*, unsigned char*, int, unsigned)>(dlsym(lib_, "virDomainGetEmulatorPinInfo"));
        free_ = reinterpret_cast<int (*)(void*)>(dlsym(lib_, "virDomainFree"));
        conn_ = open_("qemu:///system");
        if (conn_ == nullptr) {
            throw std::runtime_error("the floor cannot connect to the stand-in libvirt");
        }
    }

    // One pass; returns the VMs found both in libvirt and in /proc.
    size_t Pass() {
        void** domains = nullptr;
        const int count = list_(conn_, &domains, 1);
        std::vector<std::string> uuids;
        unsigned char maps[8 * 40 * 64];
        virDomainInfo info{};
        for (int i = 0; i < count; ++i) {
            char uuid[40] = {0};
            uuid_(domains[i], uuid);
            uuids.push_back(uuid);
            info_(domains[i], &info);
            const int vcpus = info.nrVirtCpu;
            pins_(domains[i], vcpus, maps, 40, 0);
            void** threads = nullptr;
            const int n = io_(domains[i], &threads, 1);
            for (int t = 0; t < n; ++t) {
                ioFree_(threads[t]);
            }
            std::free(threads);
            emulator_(domains[i], maps, 40, 1);
            free_(domains[i]);
        }
        std::free(domains);
        std::unordered_map<std::string_view, int> lookup;
        for (size_t i = 0; i < uuids.size(); ++i) {
            lookup.emplace(uuids[i], static_cast<int>(i));
        }
        return FloorScan(lookup, threads_);
    }

private:
    void* lib_ = nullptr;
    void* conn_ = nullptr;
    void* (*open_)(const char*) = nullptr;
    int (*list_)(void*, void***, unsigned) = nullptr;
    int (*uuid_)(void*, char*) = nullptr;
    int (*info_)(void*, void*) = nullptr;
    int (*pins_)(void*, int, unsigned char*, int, unsigned) = nullptr;
    int (*io_)(void*, void***, unsigned) = nullptr;
    void (*ioFree_)(void*) = nullptr;
    int (*emulator_)(void*, unsigned char*, int, unsigned) = nullptr;
    int (*free_)(void*) = nullptr;
    std::unordered_map<int, std::vector<int>> threads_;
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double PassCpu(const Daemon& orvd, int passes) {
    const double before = orvd.CpuSeconds();
    SleepMs(passes * 5000);
    return (orvd.CpuSeconds() - before) / passes;
}

simhost::Vm StartVm(const std::string& name, int vcpus) {
    simhost::VmSpec spec;
    spec.name = name;
    spec.vcpus = vcpus;
    spec.ioThreads = {{1, ""}};
    return simhost::StartVm(spec);
}

// VmRSS in kB once `cycles` VMs have been started and stopped one after the other and a pass ran.
double RssAfterCycles(const Daemon& orvd, int cycles) {
    for (int i = 0; i < cycles; ++i) {
        StartVm("cycle", VcpusOf(i));
        simhost::StopVm("cycle");
    }
    SleepMs(6000);
    return orvd.StatusKb("VmRSS");
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Start of a 4-vCPU VM to the moment all its vCPU cpuset files hold one CPU each, from the
// delivery of its start event. The files are made while the VM starts and written by orvd right
// after, so a thread started before the VM watches them: their path is known beforehand, since
// the domain id is set.
std::vector<double> StartLatencies(int samples, unsigned& nextId) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        const unsigned id = nextId++;
        simhost::SetNextDomainId(id);
        const std::string dir = std::string("/sys/fs/cgroup/cpuset/machine.slice/machine-qemu\\x2d") +
                                std::to_string(id) + "\\x2dprobe.scope/libvirt/";
        std::vector<std::string> files;
        for (int v = 0; v < 4; ++v) {
            files.push_back(dir + "vcpu" + std::to_string(v) + "/cpuset.cpus");
        }
        std::atomic<int64_t> pinnedNs{0};
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            const int64_t end = NowNs() + 20000000000LL;
            while (!stop.load() && NowNs() < end) {
                if (std::all_of(files.begin(), files.end(), HoldsOneCpu)) {
                    pinnedNs = NowNs();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const simhost::Vm vm = StartVm("probe", 4);
        WaitUntil([&] { return pinnedNs.load() != 0; }, 10);
        stop = true;
        watcher.join();
        const int64_t delivered = DeliveryNs(vm.uuid, simhost::event::kStarted);
        if (pinnedNs.load() != 0 && delivered != 0) {
            ms.push_back(static_cast<double>(pinnedNs.load() - delivered) / 1e6);
        }
        simhost::StopVm("probe");
        SleepMs(300);
    }
    return ms;
}

// Stop of a VM among the placed ones to the last cpuset write of the compaction it triggers
// (no write for 300 ms after it), from the delivery of its stop event.
std::vector<double> StopLatencies(const std::vector<simhost::Vm>& vms, int samples) {
    std::vector<std::string> files;
    for (const auto& vm : vms) {
        for (const auto& file : VcpuCpusetFiles(vm)) {
            files.push_back(file);
        }
        files.push_back(vm.cgroupDir + "/emulator/cpuset.cpus");
    }
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        const simhost::Vm& victim = vms[static_cast<size_t>(i) * 7 % vms.size()];
        WriteWatch watch(files);
        simhost::StopVm(victim.name);
        int64_t quietSince = NowNs();
        int64_t lastSeen = 0;
        while (NowNs() - quietSince < 300000000LL || NowNs() - watch.ArmedNs() < 1000000000LL) {
            if (watch.Wait(20) > 0) {
                lastSeen = watch.LastNs();
                quietSince = lastSeen;
            }
        }
        const int64_t delivered = DeliveryNs(victim.uuid, simhost::event::kStopped);
        if (delivered > 0 && lastSeen > delivered) {
            ms.push_back(static_cast<double>(lastSeen - delivered) / 1e6);
        }
        SleepMs(5500);  // the next five-second pass settles the rest
    }
    return ms;
}

double QueryRoundTripMs(size_t& replyBytes) {
    int out[2];
    if (pipe(out) != 0) {
        return 0;
    }
    const auto begin = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(ORV_ORVCTL_PATH, ORV_ORVCTL_PATH, "query", "affinity", "-s", "all", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    replyBytes = 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        replyBytes += static_cast<size_t>(n);
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

int Run(const Options& options) {
    Daemon orvd;
    const double idle = PassCpu(orvd, options.passes);
    PrintFigure("orvd CPU per five-second pass, idle host (no VM)", Seconds(idle));

    std::vector<simhost::Vm> vms;
    for (int i = 0; i < options.vms; ++i) {
        vms.push_back(StartVm("vm" + std::to_string(i), VcpusOf(i)));
    }
    if (!WaitUntil([&] { return AllPinned(vms); }, 120)) {
        std::fprintf(stderr, "daemon_bench: not every VM was placed\n");
        return 1;
    }
    SleepMs(6000);  // one pass pins the emulator and IO threads
    const std::string label = std::to_string(options.vms) + " VMs";
    const double rssPlaced = orvd.StatusKb("VmRSS");
    PrintFigure("orvd VmRSS after placement, " + label, Kilobytes(rssPlaced), "< 8 MB", rssPlaced < 8 * 1024);
    PrintFigure("orvd VmHWM after placement, " + label, Kilobytes(orvd.StatusKb("VmHWM")));

    std::vector<std::string> allFiles;
    for (const auto& vm : vms) {
        for (const auto& file : VcpuCpusetFiles(vm)) {
            allFiles.push_back(file);
        }
        allFiles.push_back(vm.cgroupDir + "/emulator/cpuset.cpus");
        allFiles.push_back(vm.cgroupDir + "/iothread1/cpuset.cpus");
    }
    WriteWatch steadyWrites(allFiles);
    const double busy = PassCpu(orvd, options.passes);
    const int writes = steadyWrites.Drain();
    Floor floor;
    const double floorBegin = ThreadCpuSeconds();
    const int floorPasses = options.brief ? 3 : 20;
    size_t found = 0;
    for (int i = 0; i < floorPasses; ++i) {
        found = floor.Pass();
    }
    const double floorCpu = (ThreadCpuSeconds() - floorBegin) / floorPasses;
    PrintFigure("orvd CPU per five-second pass, " + label + " on 320 CPUs", Seconds(busy), "< 50 ms", busy < 0.05);
    PrintFigure("cpuset writes per pass with nothing new, " + label, std::to_string(writes / options.passes));
    PrintFigure("floor of one pass (libvirt calls + /proc reads), " + label, Seconds(floorCpu));
    if (found != vms.size()) {
        std::fprintf(stderr, "daemon_bench: the floor found %zu of %zu VMs\n", found, vms.size());
    }
    // The pass is what the five seconds cost beyond the idle daemon's own wake-ups.
    const double ratio = (busy - idle) / floorCpu;
    PrintFigure("orvd pass (above idle) / floor, " + label, Ratio(ratio), "<= 2x", ratio <= 2);

    unsigned nextId = 1000;
    const std::vector<double> starts = StartLatencies(options.latencySamples, nextId);
    if (!starts.empty()) {
        const double median = Median(starts);
        const double worst = *std::max_element(starts.begin(), starts.end());
        PrintFigure("start event delivered to 4-vCPU VM pinned, median of " + std::to_string(starts.size()),
                    Seconds(median / 1e3), "< 20 ms", median < 20);
        PrintFigure("start event delivered to 4-vCPU VM pinned, worst", Seconds(worst / 1e3), "< 20 ms", worst < 20);
    }

    size_t replyBytes = 0;
    std::vector<double> queries;
    for (int i = 0; i < (options.brief ? 1 : 5); ++i) {
        queries.push_back(QueryRoundTripMs(replyBytes));
    }
    PrintFigure("orvctl query affinity -s all, " + label + " (" + std::to_string(replyBytes / 1024) + " kB reply)",
                Seconds(Median(queries) / 1e3));

    simhost::SetNextDomainId(nextId);
    // The cycles are judged against the daemon as they find it: the replies to the queries above
    // leave the main thread's heap at their high-water mark, which is no cycle's doing.
    const double rssBefore = orvd.StatusKb("VmRSS");
    PrintFigure("orvd VmRSS before the cycles (after the queries)", Kilobytes(rssBefore));
    const double rssCycled = RssAfterCycles(orvd, options.cycles);
    const double growth = (rssCycled - rssBefore) / rssBefore;
    PrintFigure("orvd VmRSS after " + std::to_string(options.cycles) + " VM start/stop cycles", Kilobytes(rssCycled),
                "<= +5% (noise)", growth <= 0.05);
    PrintFigure("orvd VmHWM after the cycles", Kilobytes(orvd.StatusKb("VmHWM")));
    // The heap settles within the first cycles; what the same number of cycles adds after that is
    // what each cycle keeps, which tells a leak from a one-time growth.
    const double perCycle = (RssAfterCycles(orvd, options.cycles) - rssCycled) * 1024 / options.cycles;
    // RSS moves by whole pages, and by some ten of them either way between two readings (-41 to
    // +37 B per cycle over 1,000 cycles across runs); what a cycle would keep of a VM, its record,
    // is several hundred bytes. Over a brief run's few cycles one page says nothing per cycle.
    const std::string noLeak = options.cycles >= 1000 ? "< 128 B (no leak)" : "";
    PrintFigure("orvd VmRSS growth per cycle over the next " + std::to_string(options.cycles) + " cycles",
                Bytes(perCycle), noLeak, perCycle < 128);

    const std::vector<double> stops = StopLatencies(vms, options.brief ? 2 : 8);
    if (!stops.empty()) {
        PrintFigure("stop event delivered to end of its compaction, median of " + std::to_string(stops.size()) +
                        " stops that moved groups",
                    Seconds(Median(stops) / 1e3));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--brief") == 0) {
            options.brief = true;
            options.vms = 16;
            options.passes = 1;
            options.cycles = 10;
            options.latencySamples = 2;
        }
    }
    if (!simhost::InsideSimulatedHost()) {
        std::fprintf(stderr, "daemon_bench: runs only inside the simulated host (scripts/bench.sh)\n");
        return 77;
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
}
