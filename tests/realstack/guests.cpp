#include "guests.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "command.h"
#include "kernel_view.h"
#include "machine_stack.h"

namespace orv::realstack {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSlice = "/sys/fs/cgroup/cpuset/machine.slice";

// The doubled backslash puts the four characters \x2d, systemd's escape for a dash, into the name:
// id 3 and name "g" give machine-qemu\x2d3\x2dg.scope.
std::string ScopeDir(int id, const std::string& name) {
    return std::string(kSlice) + "/machine-qemu\\x2d" + std::to_string(id) + "\\x2d" + name + ".scope";
}

// A cpuset cgroup takes tasks only once it has CPUs and memory nodes; systemd copies the parent's.
void MakeCpusetDir(const std::string& dir) {
    // The values come from the directory above, so a tree has to be built from the top down. A
    // directory that exists already is accepted and refilled.
    std::string parent = fs::path(dir).parent_path().string();
    if (!fs::is_directory(dir) && !fs::create_directory(dir)) {
        throw std::runtime_error("cannot create " + dir);
    }
    for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
        if (!WriteWholeFile(dir + "/" + file, ReadWholeFile(parent + "/" + file))) {
            throw std::runtime_error("cannot write " + dir + "/" + file);
        }
    }
}

std::string GuestXml(const GuestSpec& spec) {
    std::string pins;
    for (int v = 0; v < spec.vcpus; ++v) {
        pins += "    <vcpupin vcpu='" + std::to_string(v) + "' cpuset='" + kGuestPin + "'/>\n";
    }
    return "<domain type='kvm'>\n  <name>" + spec.name + "</name>\n  <uuid>" + spec.uuid +
           "</uuid>\n  <memory unit='MiB'>64</memory>\n  <vcpu placement='static'>" + std::to_string(spec.vcpus) +
           "</vcpu>\n  <iothreads>1</iothreads>\n  <cputune>\n" + pins + "    <emulatorpin cpuset='" + kGuestPin +
           "'/>\n    <iothreadpin iothread='1' cpuset='" + kGuestPin +
           "'/>\n  </cputune>\n  <os><type arch='x86_64' machine='pc'>hvm</type><boot dev='network'/></os>\n"
           "  <devices><memballoon model='none'/></devices>\n</domain>\n";
}

// "CPU 12/KVM" has 10 characters, so 6 are cut away and "12" gives "vcpu12". A size above 8
// ensures something stands between "CPU " and "/KVM". Unrecognized names, helper threads included,
// go to "emulator".
std::string CgroupLeaf(const std::string& threadName) {
    if (threadName.rfind("CPU ", 0) == 0 && threadName.size() > 8 &&
        threadName.compare(threadName.size() - 4, 4, "/KVM") == 0) {
        return "vcpu" + threadName.substr(4, threadName.size() - 8);
    }
    if (threadName == "IO iothread1") {
        return "iothread1";
    }
    return "emulator";
}

int MaxRunningId() {
    VirshResult list = Virsh({"list", "--id"});
    int max = 0;
    size_t pos = 0;
    while (pos < list.output.size()) {
        size_t end = list.output.find('\n', pos);
        // atoi makes 0 of an empty line, so without running guests the result is 0.
        max = std::max(max, std::atoi(list.output.substr(pos, end - pos).c_str()));
        pos = end == std::string::npos ? list.output.size() : end + 1;
    }
    return max;
}

}  // namespace

// The journal tells whether an earlier run made the slice, in which case it is still ours to
// remove. Guests go before scopes, since a cgroup that holds tasks cannot be removed.
Guests::Guests() : createdSlice_(JournalHas(std::string("cgroup-made ") + kSlice)) {
    DestroyLeftoverGuests();
    RemoveStaleScopes();
    ExpectIdsFromRunningGuests();
}

// Guests of ours that a killed run left running would be placed beside this test's; one it left
// defined would stay on the machine.
void Guests::DestroyLeftoverGuests() {
    std::istringstream names(Virsh({"list", "--name"}).output);
    std::string name;
    while (std::getline(names, name)) {
        if (name.rfind(kGuestPrefix, 0) != 0) {
            continue;
        }
        pid_t pid = std::atoi(ReadWholeFile("/run/libvirt/qemu/" + name + ".pid").c_str());
        Virsh({"destroy", name});
        WaitUntil([pid] { return pid <= 0 || !ProcessRuns(pid); }, 30s);
    }
    std::istringstream defined(Virsh({"list", "--inactive", "--name"}).output);
    while (std::getline(defined, name)) {
        if (name.rfind(kGuestPrefix, 0) == 0) {
            Virsh({"undefine", name});
        }
    }
}

void Guests::Undefine(const std::string& name) {
    if (defined_.erase(name) != 0) {
        Virsh({"undefine", name});
    }
}

// Scopes of our guests that an interrupted run left behind: orvd takes the first directory that
// matches a domain id, so a stale one would stand in for a new guest's.
void Guests::RemoveStaleScopes() {
    std::error_code ec;
    // Paths are collected first, so that nothing is deleted from the directory while it is being
    // iterated.
    std::vector<std::string> stale;
    for (const auto& entry : fs::directory_iterator(kSlice, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("machine-qemu\\x2d", 0) == 0 &&
            name.find(std::string("\\x2d") + kGuestPrefix) != std::string::npos) {
            stale.push_back(entry.path().string());
        }
    }
    for (const std::string& scope : stale) {
        RemoveScope(scope);
    }
}

void Guests::ExpectIdsFromRunningGuests() {
    // Only a guess: if the highest running id is 4 this gives 5, but libvirt may hand out a higher
    // one. Start then renames the scope.
    nextId_ = MaxRunningId() + 1;
}

void Guests::BuildScope(const std::string& scope, int vcpus) {
    if (!fs::is_directory(kSlice)) {
        MakeCpusetDir(kSlice);
        createdSlice_ = true;
        // Noted so that a later run can still remove the slice if this one is killed.
        NoteInJournal(std::string("cgroup-made ") + kSlice);
    }
    MakeCpusetDir(scope);
    MakeCpusetDir(scope + "/libvirt");
    MakeCpusetDir(scope + "/libvirt/emulator");
    MakeCpusetDir(scope + "/libvirt/iothread1");
    for (int v = 0; v < vcpus; ++v) {
        MakeCpusetDir(scope + "/libvirt/vcpu" + std::to_string(v));
    }
}

// The directories go once the guest's threads have left them, as systemd removes a stopped scope.
void Guests::RemoveScope(const std::string& scope) {
    std::error_code ec;
    if (!fs::is_directory(scope, ec)) {
        return;
    }
    // Leaves come first, then their parents, because rmdir refuses a directory with
    // subdirectories.
    std::vector<std::string> dirs;
    for (const auto& leaf : fs::directory_iterator(scope + "/libvirt", ec)) {
        if (leaf.is_directory()) {
            dirs.push_back(leaf.path().string());
        }
    }
    dirs.push_back(scope + "/libvirt");
    dirs.push_back(scope);
    for (const std::string& dir : dirs) {
        // rmdir keeps failing while threads are still leaving, hence the retries; a directory
        // already gone counts as removed.
        WaitUntil([&dir] { return rmdir(dir.c_str()) == 0 || errno == ENOENT; }, 10s);
    }
}

void Guests::MoveThreadsIn(Guest& guest) {
    guest.vcpuTids.assign(static_cast<size_t>(guest.spec.vcpus), 0);
    guest.emulatorTids.clear();
    for (const auto& [tid, name] : ThreadNames(guest.pid)) {
        std::string leaf = CgroupLeaf(name);
        // Writing one thread id to "tasks" moves that thread alone, which lets threads of one
        // process sit in different leaves.
        if (!WriteWholeFile(guest.cgroupDir + "/" + leaf + "/tasks", std::to_string(tid))) {
            if (!ThreadExists(guest.pid, tid)) {
                continue;  // a helper thread that ended meanwhile
            }
            throw std::runtime_error("cannot move thread " + std::to_string(tid) + " (" + name + ") into " + leaf);
        }
        if (leaf == "iothread1") {
            guest.ioThreadTid = tid;
        } else if (leaf == "emulator") {
            guest.emulatorTids.push_back(tid);
        } else {
            // Skipping the 4 letters of "vcpu" leaves the index: "vcpu1" fills slot 1. An index
            // beyond the guest's vCPU count makes at() throw.
            guest.vcpuTids.at(static_cast<size_t>(std::atoi(leaf.c_str() + 4))) = tid;
        }
    }
}

void Guests::MoveThreadsIn() {
    for (auto& [name, guest] : guests_) {
        MoveThreadsIn(guest);
    }
}

const Guest& Guests::Start(const GuestSpec& spec) {
    if (spec.name.rfind(kGuestPrefix, 0) != 0) {
        throw std::runtime_error("guest names begin with " + std::string(kGuestPrefix) + ": " + spec.name);
    }
    Guest guest;
    guest.spec = spec;
    std::string predicted = ScopeDir(nextId_, spec.name);
    RemoveScope(predicted);
    BuildScope(predicted, spec.vcpus);
    std::string xml = "/tmp/orv-realstack-" + spec.name + ".xml";
    WriteWholeFile(xml, GuestXml(spec));
    VirshResult created;
    if (spec.persistent) {
        created = Virsh({"define", xml});
        if (created.status == 0) {
            defined_.insert(spec.name);
            created = Virsh({"start", spec.name});
        }
    } else {
        created = Virsh({"create", xml});
    }
    unlink(xml.c_str());
    if (created.status != 0) {
        RemoveScope(predicted);
        Undefine(spec.name);
        throw std::runtime_error(std::string(spec.persistent ? "virsh define, start " : "virsh create ") + spec.name +
                                 ": " + created.output);
    }
    guest.id = std::atoi(Virsh({"domid", spec.name}).output.c_str());
    guest.pid = std::atoi(ReadWholeFile("/run/libvirt/qemu/" + spec.name + ".pid").c_str());
    if (guest.id <= 0 || guest.pid <= 0) {
        Virsh({"destroy", spec.name});
        RemoveScope(predicted);
        throw std::runtime_error("no domain id or QEMU pid for " + spec.name);
    }
    nextId_ = guest.id + 1;
    std::string scope = ScopeDir(guest.id, spec.name);
    if (scope != predicted && std::rename(predicted.c_str(), scope.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + predicted + " to " + scope);
    }
    guest.cgroupDir = scope + "/libvirt";
    auto& stored = guests_[spec.name] = guest;
    MoveThreadsIn(stored);
    return stored;
}

Guest Guests::TakeOut(const std::string& name) {
    auto it = guests_.find(name);
    if (it == guests_.end()) {
        throw std::runtime_error("no guest " + name + " of this test");
    }
    Guest guest = it->second;
    guests_.erase(it);
    return guest;
}

void Guests::Destroy(const std::string& name) {
    const Guest guest = TakeOut(name);
    VirshResult destroyed = Virsh({"destroy", name});
    WaitUntil([&guest] { return !ProcessRuns(guest.pid); }, 30s);
    RemoveScope(fs::path(guest.cgroupDir).parent_path().string());
    Undefine(name);
    if (destroyed.status != 0) {
        throw std::runtime_error("virsh destroy " + name + ": " + destroyed.output);
    }
}

void Guests::Kill(const std::string& name) {
    const Guest guest = TakeOut(name);
    if (kill(guest.pid, SIGKILL) != 0) {
        throw std::runtime_error("cannot kill the QEMU of " + name + ": " + std::strerror(errno));
    }
    const bool gone = WaitUntil(
        [&] {
            return !ProcessRuns(guest.pid) && Virsh({"domstate", name}).output.find("running") == std::string::npos;
        },
        30s);
    RemoveScope(fs::path(guest.cgroupDir).parent_path().string());
    if (!gone) {
        throw std::runtime_error("libvirt still runs " + name + " after its QEMU was killed");
    }
}

const Guest& Guests::Get(const std::string& name) const {
    return guests_.at(name);
}

std::vector<const Guest*> Guests::All() const {
    std::vector<const Guest*> all;
    for (const auto& [name, guest] : guests_) {
        all.push_back(&guest);
    }
    return all;
}

Guests::~Guests() {
    while (!guests_.empty()) {
        try {
            // A copy: Destroy erases the entry that holds the name.
            const std::string name = guests_.begin()->first;
            Destroy(name);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "realstack: %s\n", e.what());
        }
    }
    while (!defined_.empty()) {
        Undefine(*defined_.begin());
    }
    if (createdSlice_) {
        rmdir(kSlice);
    }
}

}  // namespace orv::realstack
