#include "testkit/simhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/host_description.h"
#include "common/paths.h"
#include "common/state.h"
#include "common/text.h"

namespace simhost {

namespace {

constexpr int kQemuReadyTimeoutMs = 5000;
constexpr int kQemuStopTimeoutMs = 5000;

// Called before any state is read or written. The marker counts only if stat finds it, and its
// presence refuses even listing, because the VMs there are not simulated.
void RequireInside() {
    if (!simhost::InsideSimulatedHost()) {
        throw std::runtime_error("not inside a simulated host (run the command under `simhost run`)");
    }
    struct stat st {};
    if (::stat(kSystemLibvirtMarker, &st) == 0) {
        throw std::runtime_error("this host uses the machine's libvirt: its VMs are real ones");
    }
}

HostDescription CurrentHost() {
    return LoadHostDescription(kHostFile);
}

// The name is placed in "guest=NAME,debug-threads=on", so a comma in it would run into the next
// sub-option. An empty name is refused too.
void CheckName(const std::string& name) {
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
                            std::string::npos) {
        throw std::runtime_error("bad VM name '" + name + "': use letters, digits, '_', '.' and '-'");
    }
}

// Empty text means no pinning and yields the online CPUs. Explicit text is checked against all
// CPUs of the host, so a CPU that is present but offline can still be named.
std::set<int> ParsePins(const std::string& text, const HostDescription& host, const std::string& what) {
    if (text.empty()) {
        return host.OnlineCpus();
    }
    std::set<int> cpus;
    try {
        cpus = ParseCpuList(text);
    } catch (const std::exception&) {
        throw std::runtime_error("bad CPU list '" + text + "' for " + what);
    }
    std::set<int> all = host.AllCpus();
    for (int cpu : cpus) {
        if (all.count(cpu) == 0) {
            throw std::runtime_error("CPU " + std::to_string(cpu) + " of " + what + " is not on this host");
        }
    }
    // Text that is not empty may still parse to no CPUs, which the loop above lets through.
    if (cpus.empty()) {
        throw std::runtime_error("empty CPU list for " + what);
    }
    return cpus;
}

std::string RandomUuid() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(::getpid()));
    unsigned char bytes[16];
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(generator());
    }
    // These two bytes carry the version (4, random) and the variant: 0xab becomes 0x4b in byte 6,
    // and 0xff becomes 0xbf in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The length is tested first and the loop stops at the first mismatch. Upper and lower case digits
// both pass, and the text is kept as given.
void CheckUuid(const std::string& uuid) {
    bool ok = uuid.size() == 36;
    for (size_t i = 0; ok && i < uuid.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        ok = dash ? uuid[i] == '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) != 0;
    }
    if (!ok) {
        throw std::runtime_error("bad UUID '" + uuid + "'");
    }
}

// systemd's unit-name escaping, as libvirt's scope names show it ('-' becomes \x2d).
std::string EscapeUnitName(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':') {
            out += c;
            continue;
        }
        char escaped[8];
        // Without the cast a negative char would be sign-extended and print as eight hex digits
        // instead of two.
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out;
}

// Id 3 and name "web-1" give "machine-qemu\x2d3\x2dweb\x2d1.scope"; only the part after "machine-"
// is escaped. Starting, stopping and listing all derive the path here, so a change applies to
// trees that already exist as well.
std::string ScopeDir(unsigned id, const std::string& name) {
    return std::string(kMachineSlice) + "/machine-" + EscapeUnitName("qemu-" + std::to_string(id) + "-" + name) +
           ".scope";
}

// A zombie counts as gone: kill with signal 0 still succeeds on it, and reaping is up to its
// parent, which is not this process.
bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may itself hold spaces or ')', so the state letter is looked
    // for after the last ')'. In "42 (a) b) Z 1" that finds Z. An unreadable stat file leaves the
    // string empty, which also means gone.
    size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

void SleepMs(int ms) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// Asks with SIGTERM, polls every 5 ms for about five seconds, then sends SIGKILL and waits as long
// again. It returns nothing, even if the process outlasts both waits.
void EndProcess(pid_t pid) {
    // For kill, zero and negative values address process groups or every process, so they must not
    // get through.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < kQemuStopTimeoutMs; waited += 5) {
        if (ProcessGone(pid)) {
            return;
        }
        SleepMs(5);
    }
    ::kill(pid, SIGKILL);
    for (int waited = 0; waited < kQemuStopTimeoutMs && !ProcessGone(pid); waited += 5) {
        SleepMs(5);
    }
}

// Closes its descriptor on every way out, including a throw. Do not copy one: both copies would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void Close() {
        if (fd >= 0) {
            ::close(fd);
        }
        // Keeps the destructor from closing the number again after it may have been reused.
        fd = -1;
    }
};

// The stand-in QEMU is started detached (double fork), so whichever process asks for it, the
// launcher is its parent and reaps it; it reports once all its threads carry their names.
pid_t StartQemu(const VmRecord& vm) {
    // The vCPU count comes from the pinnings, so there is one thread for each vcpu directory that
    // CreateCgroup writes.
    std::vector<std::string> args{std::string(kBinDir) + "/simhost_qemu",
                                  "-name",
                                  "guest=" + vm.name + ",debug-threads=on",
                                  "-uuid",
                                  vm.uuid,
                                  "-smp",
                                  std::to_string(vm.vcpuPins.size())};
    for (const auto& [id, pins] : vm.ioThreadPins) {
        args.insert(args.end(), {"-object", "iothread,id=iothread" + std::to_string(id)});
    }
    // One pipe brings back the pid of the grandchild, the other its readiness byte. Close-on-exec
    // keeps both from the new program, except the ready write end, whose flag the grandchild
    // clears before exec.
    int readyPipe[2];
    int pidPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    Fd readyRead{readyPipe[0]}, readyWrite{readyPipe[1]}, pidRead{pidPipe[0]}, pidWrite{pidPipe[1]};
    args.insert(args.end(), {"-simhost-ready-fd", std::to_string(readyWrite.fd)});
    // These pointers lead into the strings of args, so args must not grow from here on; that is
    // why the ready option is added first.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (child == 0) {
        pid_t qemu = ::fork();
        if (qemu == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::fcntl(readyPipe[1], F_SETFD, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Only this middle process learns the pid from fork. If that fork failed it sends -1,
        // which the reader rejects.
        ssize_t ignored = ::write(pidPipe[1], &qemu, sizeof(qemu));
        (void)ignored;
        ::_exit(qemu > 0 ? 0 : 1);
    }
    ::waitpid(child, nullptr, 0);
    // The parent must drop its own write ends, or the reads below could never see end of file.
    // With them closed, a failed exec shows up at once instead of after the full timeout.
    readyWrite.Close();
    pidWrite.Close();
    pid_t qemu = 0;
    if (::read(pidRead.fd, &qemu, sizeof(qemu)) != sizeof(qemu) || qemu <= 0) {
        throw std::runtime_error("cannot start the stand-in QEMU");
    }
    pollfd ready{readyRead.fd, POLLIN, 0};
    char byte = 0;
    // poll also returns 1 when the other side hangs up, so only a byte actually read proves that
    // the process is ready.
    if (::poll(&ready, 1, kQemuReadyTimeoutMs) != 1 || ::read(readyRead.fd, &byte, 1) != 1) {
        EndProcess(qemu);
        throw std::runtime_error("the stand-in QEMU of " + vm.name + " did not come up");
    }
    return qemu;
}

// The map keys are the numbers in the thread names, not positions in the task directory.
struct Threads {
    std::map<int, pid_t> vcpus;
    std::map<int, pid_t> ioThreads;
    std::vector<pid_t> others;  // the main thread and QEMU's own helpers: the emulator's threads
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Depends on the names being set, so call it only after StartQemu has returned. If the process is
// gone the result is empty, not an error.
Threads ReadThreads(pid_t pid) {
    Threads threads;
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(taskDir.c_str()));
    if (!dir) {
        return threads;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        pid_t tid = static_cast<pid_t>(std::stol(entry->d_name));
        std::string comm;
        std::ifstream in(taskDir + "/" + entry->d_name + "/comm");
        std::getline(in, comm);
        int number = -1;
        char tail[8] = {0};
        // "CPU 3/KVM" gives 3 and "KVM". The width 7 leaves room for the null in tail. "IO
        // mon_iothread" matches neither pattern and goes to others, as does a thread whose comm
        // cannot be read.
        if (std::sscanf(comm.c_str(), "CPU %d/%7s", &number, tail) == 2 && std::string(tail) == "KVM") {
            threads.vcpus[number] = tid;
        } else if (std::sscanf(comm.c_str(), "IO iothread%d", &number) == 1) {
            threads.ioThreads[number] = tid;
        } else {
            threads.others.push_back(tid);
        }
    }
    return threads;
}

// The caller passes mems with its newline, while the CPU list gets one here. Without tasks the
// tasks file is written empty.
void WriteCgroupDir(const std::string& dir, const std::set<int>& cpus, const std::string& mems,
                    const std::vector<pid_t>& tasks, bool preferred) {
    MakeDirs(dir);
    WriteFile(dir + "/cpuset.cpus", FormatCpuList(cpus) + "\n");
    WriteFile(dir + "/cpuset.mems", mems);
    std::string taskText;
    for (pid_t tid : tasks) {
        taskText += std::to_string(tid) + "\n";
    }
    WriteFile(dir + "/tasks", taskText);
    if (preferred) {
        WriteFile(dir + "/cpuset.preferred_cpus", "\n");
    }
}

// The tree systemd and libvirt build for a guest: scope, libvirt, one directory per thread.
void CreateCgroup(const VmRecord& vm, const HostDescription& host, const Threads& threads) {
    std::string scope = ScopeDir(vm.id, vm.name);
    std::string mems = FormatCpuList(host.Nodes()) + "\n";
    std::set<int> online = host.OnlineCpus();
    // A kernel with preferred CPUs has the file in every cpuset directory.
    bool preferred = host.preferredCpus;
    // The two upper levels get all online CPUs and no tasks; threads are listed only in the
    // directories below them.
    WriteCgroupDir(scope, online, mems, {}, preferred);
    WriteCgroupDir(scope + "/libvirt", online, mems, {}, preferred);
    for (size_t n = 0; n < vm.vcpuPins.size(); ++n) {
        auto tid = threads.vcpus.find(static_cast<int>(n));
        std::vector<pid_t> tasks;
        // A vCPU whose thread was not found still gets its directory, with an empty tasks file.
        if (tid != threads.vcpus.end()) {
            tasks.push_back(tid->second);
        }
        WriteCgroupDir(scope + "/libvirt/vcpu" + std::to_string(n), vm.vcpuPins[n], mems, tasks, preferred);
    }
    for (const auto& [id, pins] : vm.ioThreadPins) {
        auto tid = threads.ioThreads.find(id);
        std::vector<pid_t> tasks;
        if (tid != threads.ioThreads.end()) {
            tasks.push_back(tid->second);
        }
        WriteCgroupDir(scope + "/libvirt/iothread" + std::to_string(id), pins, mems, tasks, preferred);
    }
    WriteCgroupDir(scope + "/libvirt/emulator", vm.emulatorPins, mems, threads.others, preferred);
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
    // An entry that has already vanished counts as removed; any other failure returns -1, which
    // stops the walk.
    return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// FTW_DEPTH visits the contents before their directory, which could not be removed otherwise.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void RemoveTree(const std::string& dir) {
    ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Pinnings come from the record, thread ids from procfs at this moment. For a process that has
// ended the id maps are empty while the pinnings remain.
Vm ToVm(const VmRecord& record) {
    Vm vm;
    vm.name = record.name;
    vm.uuid = record.uuid;
    vm.id = record.id;
    vm.pid = record.pid;
    for (const std::set<int>& pins : record.vcpuPins) {
        vm.vcpuPins.push_back(FormatCpuList(pins));
    }
    for (const auto& [id, pins] : record.ioThreadPins) {
        vm.ioThreadPins[id] = FormatCpuList(pins);
    }
    vm.emulatorPin = FormatCpuList(record.emulatorPins);
    Threads threads = ReadThreads(record.pid);
    vm.vcpuTids = threads.vcpus;
    vm.ioThreadTids = threads.ioThreads;
    vm.cgroupDir = ScopeDir(record.id, record.name) + "/libvirt";
    return vm;
}

VmRecord RecordByName(const std::string& name) {
    std::optional<VmRecord> record = FindVmByName(name);
    if (!record) {
        throw std::runtime_error("no running VM named '" + name + "'");
    }
    return *record;
}

// The details of the SHUTDOWN and STOPPED events of a stop; -1 for an event it does not have.
struct StopEvents {
    int shutdownDetail;
    int stoppedDetail;
};

StopEvents EventsOf(StopHow how) {
    switch (how) {
        case StopHow::Destroy:
            return {event::kShutdownHost, event::kStoppedDestroyed};
        case StopHow::Shutdown:
            return {event::kShutdownGuest, event::kStoppedShutdown};
        case StopHow::Host:
            return {event::kShutdownHost, event::kStoppedShutdown};
        case StopHow::Crashed:
            return {-1, event::kStoppedCrashed};
        case StopHow::Migrated:
            return {-1, event::kStoppedMigrated};
        case StopHow::Saved:
            return {-1, event::kStoppedSaved};
        case StopHow::Failed:
            return {-1, event::kStoppedFailed};
        case StopHow::Vanished:
            break;
    }
    return {-1, -1};
}

void Emit(const VmRecord& vm, int eventType, int detail) {
    AppendEvent({vm.uuid, vm.name, vm.id, eventType, detail});
}

// Does all checking before a process or file exists, so a bad request leaves nothing to undo. The
// id and pid are left for StartVm to fill in.
VmRecord BuildRecord(const VmSpec& spec, const HostDescription& host) {
    CheckName(spec.name);
    if (spec.vcpus < 1 || spec.vcpus > 4096) {
        throw std::runtime_error("bad vCPU count " + std::to_string(spec.vcpus));
    }
    if (!spec.vcpuPins.empty() && spec.vcpuPins.size() != static_cast<size_t>(spec.vcpus)) {
        throw std::runtime_error("give one pinning per vCPU (" + std::to_string(spec.vcpus) + ")");
    }
    VmRecord vm;
    vm.name = spec.name;
    vm.uuid = spec.uuid.empty() ? RandomUuid() : spec.uuid;
    CheckUuid(vm.uuid);
    for (int n = 0; n < spec.vcpus; ++n) {
        // Without a per-vCPU list, the single pin text applies to every vCPU. An empty entry in
        // the list means the online CPUs for that vCPU alone.
        std::string text = spec.vcpuPins.empty() ? spec.pin : spec.vcpuPins[static_cast<size_t>(n)];
        vm.vcpuPins.push_back(ParsePins(text, host, "vCPU " + std::to_string(n)));
    }
    for (const auto& [id, text] : spec.ioThreads) {
        // "IO iothread9999" is exactly the 15 characters the kernel keeps. A fifth digit would be
        // cut off and ReadThreads would file the thread under the wrong id.
        if (id < 1 || id > 9999) {
            throw std::runtime_error("bad IO-thread id " + std::to_string(id));
        }
        vm.ioThreadPins[id] = ParsePins(text, host, "IO thread " + std::to_string(id));
    }
    vm.emulatorPins = ParsePins(spec.emulatorPin, host, "the emulator");
    return vm;
}

}  // namespace

Vm StartVm(const VmSpec& spec) {
    RequireInside();
    HostDescription host = CurrentHost();
    VmRecord vm = BuildRecord(spec, host);
    // Held until return, so the duplicate check and the save belong to one locked step.
    StateLock lock;
    for (const VmRecord& other : ListVmRecords()) {
        if (other.name == vm.name || other.uuid == vm.uuid) {
            throw std::runtime_error("a VM named '" + other.name + "' with UUID " + other.uuid + " already runs");
        }
    }
    vm.id = TakeNextDomainId();
    vm.pid = StartQemu(vm);
    // The process is detached and would outlive a failure here, so it is ended and any partly
    // written tree removed before the error is passed on.
    try {
        CreateCgroup(vm, host, ReadThreads(vm.pid));
        SaveVm(vm);
    } catch (...) {
        EndProcess(vm.pid);
        RemoveTree(ScopeDir(vm.id, vm.name));
        throw;
    }
    Emit(vm, event::kStarted, event::kStartedBooted);
    return ToVm(vm);
}

void StopVm(const std::string& name, StopHow how) {
    RequireInside();
    StateLock lock;
    VmRecord vm = RecordByName(name);
    // QEMU reports the shutdown while it still runs; libvirt reports the stop once it is gone.
    const StopEvents events = EventsOf(how);
    if (events.shutdownDetail >= 0) {
        Emit(vm, event::kShutdown, events.shutdownDetail);
    }
    EndProcess(vm.pid);
    RemoveTree(ScopeDir(vm.id, vm.name));
    RemoveVm(vm.uuid);
    if (events.stoppedDetail >= 0) {
        Emit(vm, event::kStopped, events.stoppedDetail);
    }
}

std::vector<Vm> ListVms() {
    RequireInside();
    std::vector<Vm> vms;
    for (const VmRecord& record : ListVmRecords()) {
        vms.push_back(ToVm(record));
    }
    return vms;
}

Vm GetVm(const std::string& name) {
    RequireInside();
    return ToVm(RecordByName(name));
}

// The type and detail go out unchecked, and neither the record nor the process changes, so an
// event can contradict the real state of the VM.
void InjectEvent(const std::string& name, int eventType, int detail) {
    RequireInside();
    StateLock lock;
    Emit(RecordByName(name), eventType, detail);
}

void LibvirtDown() {
    RequireInside();
    StateLock lock;
    LibvirtState state = ReadLibvirtState();
    state.up = false;
    // The generation moves on going down and not on coming up, so down followed by up advances it
    // by one, just as a restart does.
    ++state.generation;
    WriteLibvirtState(state);
}

void LibvirtUp() {
    RequireInside();
    StateLock lock;
    LibvirtState state = ReadLibvirtState();
    state.up = true;
    WriteLibvirtState(state);
}

void LibvirtRestart() {
    RequireInside();
    StateLock lock;
    LibvirtState state = ReadLibvirtState();
    state.up = true;
    ++state.generation;
    WriteLibvirtState(state);
}

void SetNextDomainId(unsigned id) {
    RequireInside();
    StateLock lock;
    StoreNextDomainId(id);
}

void SetFault(const std::string& fault, bool on) {
    RequireInside();
    if (!IsKnownFault(fault)) {
        throw std::runtime_error("unknown fault '" + fault + "'");
    }
    StateLock lock;
    StoreFault(fault, on);
}

bool DomainListHeld() {
    RequireInside();
    return IsDomainListHeld();
}

// The path is relative to the VM's libvirt directory, for example "vcpu0/cpuset.cpus".
std::string CgroupFile(const Vm& vm, const std::string& relative) {
    return ReadFile(vm.cgroupDir + "/" + relative);
}

namespace {

// nftw passes no user pointer to its callback, so the target map is handed over here. It is set
// only during the walk, and two walks at once would share it.
std::map<std::string, std::string>* gCollected = nullptr;

int CollectCpuset(const char* path, const struct stat* st, int type, FTW* ftw) {
    (void)st;
    std::string name = path + ftw->base;
    if (type == FTW_F && name.rfind("cpuset.", 0) == 0) {
        // Cuts the slice path and the slash after it, so keys begin with the scope directory.
        std::string relative = std::string(path).substr(std::string(kMachineSlice).size() + 1);
        (*gCollected)[relative] = ReadFile(path);
    }
    return 0;
}

}  // namespace

// Maps each cpuset file below the machine slice to its content, across all VMs. Files named tasks
// are left out.
std::map<std::string, std::string> CpusetFiles() {
    RequireInside();
    std::map<std::string, std::string> files;
    gCollected = &files;
    ::nftw(kMachineSlice, CollectCpuset, 16, FTW_PHYS);
    gCollected = nullptr;
    return files;
}

}  // namespace simhost
