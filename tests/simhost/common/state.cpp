#include "common/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/paths.h"
#include "common/text.h"

namespace simhost {

namespace {

// Literals, not strings built at load time: the stand-in libvirt reads them from threads that may
// still run while the process's static objects are destroyed.
#define SIMHOST_STATE_DIR "/run/simhost"
static_assert(std::string_view(SIMHOST_STATE_DIR) == std::string_view(kStateDir));
constexpr const char* kVmDir = SIMHOST_STATE_DIR "/vms";
constexpr const char* kNextIdFile = SIMHOST_STATE_DIR "/next_id";
constexpr const char* kLibvirtFile = SIMHOST_STATE_DIR "/libvirt";
constexpr const char* kEventsFile = SIMHOST_STATE_DIR "/events";
constexpr const char* kFaultsFile = SIMHOST_STATE_DIR "/faults";
constexpr const char* kLockFile = SIMHOST_STATE_DIR "/lock";
constexpr const char* kHeldFile = SIMHOST_STATE_DIR "/domain-list-held";

const char* const kFunctions[] = {"virConnectOpen",
                                  "virConnectClose",
                                  "virConnectIsAlive",
                                  "virEventRegisterDefaultImpl",
                                  "virEventRunDefaultImpl",
                                  "virConnectDomainEventRegister",
                                  "virGetLastError",
                                  "virDomainLookupByUUIDString",
                                  "virConnectListAllDomains",
                                  "virDomainGetName",
                                  "virDomainGetUUIDString",
                                  "virDomainGetID",
                                  "virDomainGetInfo",
                                  "virDomainFree",
                                  "virDomainGetVcpus",
                                  "virDomainGetVcpuPinInfo",
                                  "virDomainGetIOThreadInfo",
                                  "virDomainIOThreadInfoFree",
                                  "virDomainGetEmulatorPinInfo"};

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Readers of other processes never see a half-written file.
void ReplaceFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    WriteFile(temporary, content);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
    }
}

// A file removed by another process meanwhile reads as empty, like one that never existed.
std::string ReadIfExists(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) {
        content << in.rdbuf();
    }
    return content.str();
}

// Small state files read on every stand-in libvirt call (libvirt up or down, the faults): they are
// only ever replaced whole, so a file of the same inode, time and size is read from memory, and a
// call costs one file-status call instead of an open, reads and a close for each of them.
std::string ReadSmallStateFile(const char* path) {
    struct Known {
        ino_t inode = 0;
        timespec modified{};
        off_t size = 0;
        std::string text;
    };
    static std::mutex* mutex = new std::mutex;  // never destroyed: callers may run during exit
    static auto* known = new std::map<std::string, Known>;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return "";
    }
    {
        std::lock_guard<std::mutex> lock(*mutex);
        const auto it = known->find(path);
        if (it != known->end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
            it->second.modified.tv_sec == st.st_mtim.tv_sec && it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
            return it->second.text;
        }
    }
    // Replaced after the stat: the next call sees another inode and reads it again.
    std::string text = ReadIfExists(path);
    std::lock_guard<std::mutex> lock(*mutex);
    (*known)[path] = Known{st.st_ino, st.st_mtim, st.st_size, text};
    return text;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

StateLock::StateLock() {
    MakeDirs(kStateDir);
    fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
        throw std::runtime_error(std::string("cannot lock ") + kLockFile + ": " + std::strerror(errno));
    }
}

StateLock::~StateLock() {
    ::close(fd_);
}

bool InsideSimulatedHost() {
    return FileExists(kHostFile);
}

std::string FormatVm(const VmRecord& vm) {
    std::ostringstream out;
    out << "name " << vm.name << "\nuuid " << vm.uuid << "\nid " << vm.id << "\npid " << vm.pid << "\n";
    for (size_t n = 0; n < vm.vcpuPins.size(); ++n) {
        out << "vcpu " << n << " " << FormatCpuList(vm.vcpuPins[n]) << "\n";
    }
    for (const auto& [id, pins] : vm.ioThreadPins) {
        out << "iothread " << id << " " << FormatCpuList(pins) << "\n";
    }
    out << "emulator " << FormatCpuList(vm.emulatorPins) << "\n";
    return out.str();
}

VmRecord ParseVm(const std::string& text) {
    VmRecord vm;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = SplitWords(line);
        if (w.size() == 2 && w[0] == "name") {
            vm.name = w[1];
        } else if (w.size() == 2 && w[0] == "uuid") {
            vm.uuid = w[1];
        } else if (w.size() == 2 && w[0] == "id") {
            vm.id = static_cast<unsigned>(std::stoul(w[1]));
        } else if (w.size() == 2 && w[0] == "pid") {
            vm.pid = static_cast<pid_t>(std::stol(w[1]));
        } else if (w.size() == 3 && w[0] == "vcpu") {
            vm.vcpuPins.push_back(ParseCpuList(w[2]));
        } else if (w.size() == 3 && w[0] == "iothread") {
            vm.ioThreadPins[std::stoi(w[1])] = ParseCpuList(w[2]);
        } else if (w.size() == 2 && w[0] == "emulator") {
            vm.emulatorPins = ParseCpuList(w[1]);
        }
    }
    return vm;
}

std::vector<std::string> ListVmUuids() {
    std::vector<std::string> uuids;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(kVmDir));
    if (!dir) {
        return uuids;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name[0] == '.' || name.find(".tmp.") != std::string::npos) {
            continue;
        }
        uuids.push_back(name);
    }
    return uuids;
}

std::string VmRecordPath(const std::string& uuid) {
    return std::string(kVmDir) + "/" + uuid;
}

std::vector<VmRecord> ListVmRecords() {
    std::vector<VmRecord> vms;
    for (const std::string& uuid : ListVmUuids()) {
        std::optional<VmRecord> vm = FindVm(uuid);
        if (vm) {
            vms.push_back(*vm);
        }
    }
    std::sort(vms.begin(), vms.end(), [](const VmRecord& a, const VmRecord& b) { return a.id < b.id; });
    return vms;
}

std::optional<VmRecord> FindVm(const std::string& uuid) {
    if (uuid.empty() || uuid.find('/') != std::string::npos || uuid[0] == '.') {
        return std::nullopt;
    }
    std::string text = ReadIfExists(std::string(kVmDir) + "/" + uuid);
    if (text.empty()) {
        return std::nullopt;
    }
    // The stand-in libvirt calls this from C entry points: a damaged record is no VM, not an exception.
    try {
        return ParseVm(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<VmRecord> FindVmByName(const std::string& name) {
    for (VmRecord& vm : ListVmRecords()) {
        if (vm.name == name) {
            return vm;
        }
    }
    return std::nullopt;
}

void SaveVm(const VmRecord& vm) {
    MakeDirs(kVmDir);
    ReplaceFile(std::string(kVmDir) + "/" + vm.uuid, FormatVm(vm));
}

void RemoveVm(const std::string& uuid) {
    ::unlink((std::string(kVmDir) + "/" + uuid).c_str());
}

void StoreNextDomainId(unsigned id) {
    ReplaceFile(kNextIdFile, std::to_string(id) + "\n");
}

unsigned TakeNextDomainId() {
    std::string text = Trim(ReadIfExists(kNextIdFile));
    unsigned id = text.empty() ? 1 : static_cast<unsigned>(std::stoul(text));
    ReplaceFile(kNextIdFile, std::to_string(id + 1) + "\n");
    return id;
}

LibvirtState ReadLibvirtState() {
    LibvirtState state;
    const std::string text = ReadSmallStateFile(kLibvirtFile);
    // Read on every stand-in call: the text of the last reading is not split again.
    static std::mutex* mutex = new std::mutex;  // never destroyed: callers may run during exit
    static auto* last = new std::pair<std::string, LibvirtState>("\x01", LibvirtState{});
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (last->first == text) {
            return last->second;
        }
    }
    std::vector<std::string> w = SplitWords(text);
    if (w.size() == 2 && !w[1].empty() && w[1].find_first_not_of("0123456789") == std::string::npos) {
        state.up = w[0] == "up";
        state.generation = static_cast<unsigned>(std::stoul(w[1]));
    }
    std::lock_guard<std::mutex> lock(*mutex);
    *last = {text, state};
    return state;
}

void WriteLibvirtState(const LibvirtState& state) {
    ReplaceFile(kLibvirtFile, std::string(state.up ? "up " : "down ") + std::to_string(state.generation) + "\n");
}

void AppendEvent(const EventRecord& event) {
    std::string line = event.uuid + " " + event.name + " " + std::to_string(event.id) + " " +
                       std::to_string(event.event) + " " + std::to_string(event.detail) + "\n";
    int fd = ::open(kEventsFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // One write of a short line: a reader sees the whole line or none of it.
    bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        throw std::runtime_error(std::string("cannot append to ") + kEventsFile + ": " + std::strerror(errno));
    }
}

size_t EventsEnd() {
    struct stat st {};
    return ::stat(kEventsFile, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The file only grows, one line per event since the host started: a reader takes what was appended
// after its offset, so that a delivery costs what is new, not the whole history (which the event
// loop in the daemon's process would otherwise read, and hold, once more on every delivery).
std::vector<EventRecord> ReadEvents(size_t& offset) {
    std::vector<EventRecord> events;
    if (EventsEnd() <= offset) {
        return events;
    }
    std::ifstream file(kEventsFile, std::ios::binary);
    std::ostringstream appended;
    if (!file.seekg(static_cast<std::streamoff>(offset)) || !(appended << file.rdbuf())) {
        return events;
    }
    const std::string text = appended.str();
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) {
        return events;
    }
    std::istringstream in(text.substr(0, end + 1));
    offset += end + 1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        EventRecord event;
        if (fields >> event.uuid >> event.name >> event.id >> event.event >> event.detail) {
            events.push_back(event);
        }
    }
    return events;
}

void LayOutStateFiles() {
    if (!FileExists(kLibvirtFile)) {
        WriteLibvirtState(LibvirtState{});
    }
    if (!FileExists(kFaultsFile)) {
        ReplaceFile(kFaultsFile, "");
    }
}

std::set<std::string> ReadFaults() {
    std::set<std::string> faults;
    const std::string text = ReadSmallStateFile(kFaultsFile);
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
        return faults;  // the common case on every stand-in call: nothing to split
    }
    for (const std::string& word : SplitWords(text)) {
        faults.insert(word);
    }
    return faults;
}

void StoreFault(const std::string& fault, bool on) {
    std::set<std::string> faults = ReadFaults();
    if (on) {
        faults.insert(fault);
    } else {
        faults.erase(fault);
    }
    std::string text;
    for (const std::string& f : faults) {
        text += f + "\n";
    }
    ReplaceFile(kFaultsFile, text);
}

bool IsKnownFault(const std::string& fault) {
    if (fault == "vcpus-short" || fault == "pins-short" || fault == "iothread-map-short" ||
        fault == "hold-domain-list") {
        return true;
    }
    return std::any_of(std::begin(kFunctions), std::end(kFunctions),
                       [&](const char* fn) { return fault == std::string("fail:") + fn; });
}

void MarkDomainListHeld(bool held) {
    if (held) {
        ReplaceFile(kHeldFile, "");
    } else {
        (void)::unlink(kHeldFile);
    }
}

bool IsDomainListHeld() {
    return FileExists(kHeldFile);
}

}  // namespace simhost
