// The stand-in libvirt client library: serves the simulated VMs that the controller records
// below /run/simhost, with libvirt's semantics for the calls the daemon makes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/state.h"
#include "common/text.h"
#include "libvirt/libvirt_abi.h"

#define SIMHOST_EXPORT extern "C" __attribute__((visibility("default")))

struct Registration {
    virConnectDomainEventCallback callback;
    void* opaque;
    virFreeCallback freeCallback;
};

struct SimConnect {
    unsigned generation = 0;
    std::vector<Registration> registrations;
    size_t eventOffset = 0;
    // As libvirt's reference: a connection closed while its events are dispatched lives until the
    // dispatch returns. Both guarded by gMutex.
    int dispatching = 0;
    bool closed = false;
};

struct SimDomain {
    std::string uuid;
    std::string name;
    unsigned id = 0;
    unsigned generation = 0;
};

namespace simhost {
namespace {

using namespace abi;

constexpr int kRunWaitMs = 100;
constexpr int kPollMs = 5;

// Never destroyed: a detached thread may still be inside the event loop while the process exits.
std::mutex& gMutex = *new std::mutex;
std::set<SimConnect*>& gConnections = *new std::set<SimConnect*>;  // open connections, guarded by gMutex
std::atomic<bool> gEventImplRegistered{false};

struct LastError {
    virError record{};
    std::string message;
};
thread_local LastError tError;

// Like libvirt, every call starts by clearing the calling thread's last error.
void ResetError() {
    tError.record = virError{};
    tError.message.clear();
}

void SetError(int code, int domain, const std::string& message) {
    tError.message = message;
    tError.record = virError{};
    tError.record.code = code;
    tError.record.domain = domain;
    tError.record.level = VIR_ERR_ERROR;
    tError.record.message = tError.message.data();
}

bool Faulted(const char* function) {
    if (ReadFaults().count(std::string("fail:") + function) == 0) {
        return false;
    }
    SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, std::string("internal error: simulated failure of ") + function);
    return true;
}

bool HasFault(const char* fault) {
    return ReadFaults().count(fault) != 0;
}

bool Alive(unsigned generation) {
    LibvirtState state = ReadLibvirtState();
    return state.up && state.generation == generation;
}

bool CheckConnection(virConnectPtr conn) {
    if (conn == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: conn");
        return false;
    }
    if (!Alive(conn->generation)) {
        SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_RPC, "internal error: client socket is closed");
        return false;
    }
    return true;
}

// A CPU list as the calls hand it out: one bit per CPU, and its lowest CPU (-1 when empty).
struct CpuMap {
    std::vector<unsigned char> bytes;
    int first = -1;
};

CpuMap ToCpuMap(const std::set<int>& cpus) {
    CpuMap map;
    for (int cpu : cpus) {
        if (cpu < 0) {
            continue;
        }
        if (map.first < 0) {
            map.first = cpu;
        }
        if (static_cast<size_t>(cpu / 8) >= map.bytes.size()) {
            map.bytes.resize(static_cast<size_t>(cpu / 8) + 1, 0);
        }
        map.bytes[static_cast<size_t>(cpu / 8)] |= static_cast<unsigned char>(1u << (cpu % 8));
    }
    return map;
}

void FillMap(const CpuMap& cpus, unsigned char* map, int length) {
    std::memset(map, 0, static_cast<size_t>(length));
    std::memcpy(map, cpus.bytes.data(), std::min(cpus.bytes.size(), static_cast<size_t>(length)));
}

// What the calls need of a VM's record: a few hundred bytes, where the record's CPU sets take
// tens of kilobytes on a large host. The library lives in the daemon's process, and a client
// library must not make the daemon's memory look larger than it is.
struct StandInVm {
    std::string uuid;
    std::string name;
    unsigned id = 0;
    std::vector<CpuMap> vcpuPins;
    std::map<int, CpuMap> ioThreadPins;
    CpuMap emulatorPins;
};

// A record's file is only ever replaced whole (a new inode) or removed, so a file of the same
// inode, time and size holds what was read last time: a call costs a file-status call instead of
// parsing every CPU list of the record again.
struct KnownVm {
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    std::shared_ptr<const StandInVm> vm;

    bool Describes(const struct stat& st) const {
        return inode == st.st_ino && size == st.st_size && modified.tv_sec == st.st_mtim.tv_sec &&
               modified.tv_nsec == st.st_mtim.tv_nsec;
    }
};

std::mutex gKnownMutex;
// Never destroyed: the listener thread may still call in while the process exits.
auto& gKnown = *new std::map<std::string, KnownVm>();

std::shared_ptr<const StandInVm> LoadVm(const std::string& uuid) {
    if (uuid.empty() || uuid.find('/') != std::string::npos || uuid[0] == '.') {
        return nullptr;
    }
    struct stat st {};
    if (::stat(VmRecordPath(uuid).c_str(), &st) != 0) {
        std::lock_guard<std::mutex> lock(gKnownMutex);
        gKnown.erase(uuid);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(gKnownMutex);
        const auto known = gKnown.find(uuid);
        if (known != gKnown.end() && known->second.Describes(st)) {
            return known->second.vm;
        }
    }
    // Replaced after the stat: the next call sees another inode and reads it again.
    std::optional<VmRecord> record = FindVm(uuid);
    if (!record) {
        return nullptr;
    }
    auto vm = std::make_shared<StandInVm>();
    vm->uuid = record->uuid;
    vm->name = record->name;
    vm->id = record->id;
    for (const auto& pins : record->vcpuPins) {
        vm->vcpuPins.push_back(ToCpuMap(pins));
    }
    for (const auto& [id, pins] : record->ioThreadPins) {
        vm->ioThreadPins[id] = ToCpuMap(pins);
    }
    vm->emulatorPins = ToCpuMap(record->emulatorPins);
    std::lock_guard<std::mutex> lock(gKnownMutex);
    gKnown[uuid] = KnownVm{st.st_ino, st.st_mtim, st.st_size, vm};
    return vm;
}

// Every VM, ordered by domain id; what is known of VMs that are gone is forgotten.
std::vector<std::shared_ptr<const StandInVm>> LoadVms() {
    const std::vector<std::string> uuids = ListVmUuids();
    std::vector<std::shared_ptr<const StandInVm>> vms;
    for (const std::string& uuid : uuids) {
        if (std::shared_ptr<const StandInVm> vm = LoadVm(uuid)) {
            vms.push_back(std::move(vm));
        }
    }
    const std::set<std::string> listed(uuids.begin(), uuids.end());
    {
        std::lock_guard<std::mutex> lock(gKnownMutex);
        for (auto it = gKnown.begin(); it != gKnown.end();) {
            it = listed.count(it->first) == 0 ? gKnown.erase(it) : std::next(it);
        }
    }
    std::sort(vms.begin(), vms.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    return vms;
}

// The running VM behind a handle, as recorded now; fails as libvirt does for a VM that stopped.
bool CurrentVm(virDomainPtr dom, std::shared_ptr<const StandInVm>& vm) {
    if (dom == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain");
        return false;
    }
    if (!Alive(dom->generation)) {
        SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_RPC, "internal error: client socket is closed");
        return false;
    }
    std::shared_ptr<const StandInVm> found = LoadVm(dom->uuid);
    if (!found || found->id != dom->id) {
        SetError(VIR_ERR_NO_DOMAIN, VIR_FROM_QEMU,
                 "Domain not found: no domain with matching uuid '" + dom->uuid + "'");
        return false;
    }
    vm = std::move(found);
    return true;
}

virDomainPtr NewDomain(const std::string& uuid, const std::string& name, unsigned id, unsigned generation) {
    return new SimDomain{uuid, name, id, generation};
}

// The host's CPU-map length, as libvirt sizes it: one bit per possible CPU. The possible CPUs
// are fixed at boot, so they are read once per process, not on every call.
int HostMapLength() {
    static const int length = [] {
        try {
            std::set<int> possible = ParseCpuList(ReadFile("/sys/devices/system/cpu/possible"));
            return possible.empty() ? 1 : (*possible.rbegin() + 1 + 7) / 8;
        } catch (const std::exception&) {
            return 1;
        }
    }();
    return length;
}

void SleepMs(int ms) {
    timespec ts{0, ms * 1000000L};
    ::nanosleep(&ts, nullptr);
}

struct Delivery {
    SimConnect* conn;
    unsigned generation;
    std::vector<Registration> registrations;
    std::vector<EventRecord> events;
};

std::vector<Delivery> CollectDeliveries() {
    std::vector<Delivery> deliveries;
    std::lock_guard<std::mutex> lock(gMutex);
    for (SimConnect* conn : gConnections) {
        if (conn->registrations.empty() || !Alive(conn->generation)) {
            continue;
        }
        std::vector<EventRecord> events = ReadEvents(conn->eventOffset);
        if (!events.empty()) {
            ++conn->dispatching;
            deliveries.push_back({conn, conn->generation, conn->registrations, std::move(events)});
        }
    }
    return deliveries;
}

void EndDelivery(SimConnect* conn) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        last = --conn->dispatching == 0 && conn->closed;
    }
    if (last) {
        delete conn;
    }
}

}  // namespace
}  // namespace simhost

using namespace simhost;
using namespace simhost::abi;

SIMHOST_EXPORT virConnectPtr virConnectOpen(const char* name) {
    ResetError();
    if (Faulted("virConnectOpen")) {
        return nullptr;
    }
    if (name != nullptr && std::strcmp(name, "qemu:///system") != 0) {
        SetError(VIR_ERR_NO_CONNECT, VIR_FROM_NONE, std::string("no connection driver available for ") + name);
        return nullptr;
    }
    LibvirtState state = ReadLibvirtState();
    if (!state.up) {
        SetError(VIR_ERR_SYSTEM_ERROR, VIR_FROM_RPC,
                 "Failed to connect socket to '/var/run/libvirt/libvirt-sock': Connection refused");
        errno = ECONNREFUSED;
        return nullptr;
    }
    auto* conn = new SimConnect;
    conn->generation = state.generation;
    std::lock_guard<std::mutex> lock(gMutex);
    gConnections.insert(conn);
    return conn;
}

SIMHOST_EXPORT int virConnectClose(virConnectPtr conn) {
    ResetError();
    if (conn == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: conn");
        return -1;
    }
    if (Faulted("virConnectClose")) {
        return -1;
    }
    std::vector<Registration> registrations;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gConnections.erase(conn) == 0) {
            SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: conn is not open");
            return -1;
        }
        registrations = conn->registrations;
    }
    for (const Registration& r : registrations) {
        if (r.freeCallback != nullptr) {
            r.freeCallback(r.opaque);
        }
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (conn->dispatching > 0) {
            conn->closed = true;  // the dispatch deletes it
            return 0;
        }
    }
    delete conn;
    return 0;
}

SIMHOST_EXPORT int virConnectIsAlive(virConnectPtr conn) {
    ResetError();
    if (conn == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: conn");
        return -1;
    }
    if (Faulted("virConnectIsAlive")) {
        return -1;
    }
    return Alive(conn->generation) ? 1 : 0;
}

SIMHOST_EXPORT int virEventRegisterDefaultImpl(void) {
    ResetError();
    if (Faulted("virEventRegisterDefaultImpl")) {
        return -1;
    }
    gEventImplRegistered = true;
    return 0;
}

// One iteration: waits up to about 100 ms for events and delivers all pending ones, in the
// order the controller recorded them, to the callbacks of every live connection.
// Waits for a change below the kit's state directory (a new event, libvirt going down) instead
// of sleeping: like a real client blocked on its socket, an idle event loop then costs nothing.
// Without inotify it sleeps as before. Changes made between two calls wake the next call at once.
class StateChanges {
public:
    StateChanges() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, "/run/simhost", IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StateChanges() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StateChanges(const StateChanges&) = delete;
    StateChanges& operator=(const StateChanges&) = delete;

    void Wait(int ms) {
        if (fd_ < 0) {
            SleepMs(std::min(ms, kPollMs));
            return;
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, ms) > 0) {
            alignas(inotify_event) char buf[4096];
            while (::read(fd_, buf, sizeof(buf)) > 0) {
            }
        }
    }

private:
    int fd_;
};

// One line per event handed to callbacks, "<uuid> <event> <detail> <CLOCK_REALTIME ns>", so that
// benchmarks can time the reaction to an event from the moment it was delivered.
static void RecordDelivery(const EventRecord& e) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::string line = e.uuid + " " + std::to_string(e.event) + " " + std::to_string(e.detail) + " " +
                             std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
    const int fd = ::open("/run/simhost/deliveries", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

SIMHOST_EXPORT int virEventRunDefaultImpl(void) {
    ResetError();
    if (!gEventImplRegistered) {
        SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_NONE, "internal error: no event implementation registered");
        return -1;
    }
    if (Faulted("virEventRunDefaultImpl")) {
        return -1;
    }
    // One watch for the process: making and closing one per call cost the idle loop more than
    // everything else it does (the kernel waits out a grace period on each close).
    static StateChanges changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunWaitMs);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::vector<Delivery> deliveries = CollectDeliveries();
        if (deliveries.empty()) {
            changes.Wait(
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
            continue;
        }
        for (const Delivery& d : deliveries) {
            for (const EventRecord& e : d.events) {
                RecordDelivery(e);
                for (const Registration& r : d.registrations) {
                    // The handle belongs to the library and is released once the callback returns.
                    virDomainPtr dom = NewDomain(e.uuid, e.name, e.id, d.generation);
                    r.callback(d.conn, dom, e.event, e.detail, r.opaque);
                    delete dom;
                }
            }
            EndDelivery(d.conn);
        }
        return 0;
    }
    return 0;
}

SIMHOST_EXPORT int virConnectDomainEventRegister(virConnectPtr conn, virConnectDomainEventCallback cb, void* opaque,
                                                 virFreeCallback freecb) {
    ResetError();
    if (!CheckConnection(conn) || Faulted("virConnectDomainEventRegister")) {
        return -1;
    }
    if (cb == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: cb");
        return -1;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (const Registration& r : conn->registrations) {
        if (r.callback == cb) {
            SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_NONE, "internal error: callback already tracked");
            return -1;
        }
    }
    if (conn->registrations.empty()) {
        conn->eventOffset = EventsEnd();  // only events from now on
    }
    conn->registrations.push_back({cb, opaque, freecb});
    return 0;
}

SIMHOST_EXPORT virErrorPtr virGetLastError(void) {
    return tError.record.code == 0 ? nullptr : &tError.record;
}

SIMHOST_EXPORT virDomainPtr virDomainLookupByUUIDString(virConnectPtr conn, const char* uuidstr) {
    ResetError();
    if (!CheckConnection(conn) || Faulted("virDomainLookupByUUIDString")) {
        return nullptr;
    }
    if (uuidstr == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: uuidstr");
        return nullptr;
    }
    std::shared_ptr<const StandInVm> vm = LoadVm(uuidstr);
    if (!vm) {
        SetError(VIR_ERR_NO_DOMAIN, VIR_FROM_QEMU,
                 std::string("Domain not found: no domain with matching uuid '") + uuidstr + "'");
        return nullptr;
    }
    return NewDomain(vm->uuid, vm->name, vm->id, conn->generation);
}

SIMHOST_EXPORT int virConnectListAllDomains(virConnectPtr conn, virDomainPtr** domains, unsigned int flags) {
    ResetError();
    if (domains != nullptr) {
        *domains = nullptr;
    }
    if (!CheckConnection(conn) || Faulted("virConnectListAllDomains")) {
        return -1;
    }
    std::vector<std::shared_ptr<const StandInVm>> vms;
    // Every simulated VM is running: only a request for inactive domains alone finds none.
    if ((flags & VIR_CONNECT_LIST_DOMAINS_ACTIVE) != 0 || (flags & VIR_CONNECT_LIST_DOMAINS_INACTIVE) == 0) {
        vms = LoadVms();
    }
    // The caller's scan is held with the list already taken: what starts meanwhile is not in it.
    if (HasFault("hold-domain-list")) {
        MarkDomainListHeld(true);
        while (HasFault("hold-domain-list")) {
            SleepMs(kPollMs);
        }
        MarkDomainListHeld(false);
    }
    if (domains != nullptr) {
        auto* list = static_cast<virDomainPtr*>(std::calloc(vms.size() + 1, sizeof(virDomainPtr)));
        for (size_t i = 0; i < vms.size(); ++i) {
            list[i] = NewDomain(vms[i]->uuid, vms[i]->name, vms[i]->id, conn->generation);
        }
        *domains = list;
    }
    return static_cast<int>(vms.size());
}

SIMHOST_EXPORT const char* virDomainGetName(virDomainPtr domain) {
    ResetError();
    if (domain == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain");
        return nullptr;
    }
    if (Faulted("virDomainGetName")) {
        return nullptr;
    }
    return domain->name.c_str();
}

SIMHOST_EXPORT int virDomainGetUUIDString(virDomainPtr domain, char* buf) {
    ResetError();
    if (domain == nullptr || buf == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain or buf");
        return -1;
    }
    if (Faulted("virDomainGetUUIDString")) {
        return -1;
    }
    std::memcpy(buf, domain->uuid.c_str(), std::min<size_t>(domain->uuid.size(), 36) + 1);
    buf[36] = '\0';
    return 0;
}

SIMHOST_EXPORT unsigned int virDomainGetID(virDomainPtr domain) {
    ResetError();
    if (domain == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain");
        return static_cast<unsigned int>(-1);
    }
    if (Faulted("virDomainGetID")) {
        return static_cast<unsigned int>(-1);
    }
    return domain->id;
}

SIMHOST_EXPORT int virDomainGetInfo(virDomainPtr domain, virDomainInfoPtr info) {
    ResetError();
    std::shared_ptr<const StandInVm> vm;
    if (!CurrentVm(domain, vm) || Faulted("virDomainGetInfo")) {
        return -1;
    }
    if (info == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: info");
        return -1;
    }
    *info = virDomainInfo{};
    info->state = VIR_DOMAIN_RUNNING;
    info->maxMem = 65536;
    info->memory = 65536;
    info->nrVirtCpu = static_cast<unsigned short>(vm->vcpuPins.size());
    return 0;
}

SIMHOST_EXPORT int virDomainFree(virDomainPtr domain) {
    ResetError();
    if (domain == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain");
        return -1;
    }
    if (Faulted("virDomainFree")) {
        return -1;
    }
    delete domain;
    return 0;
}

SIMHOST_EXPORT int virDomainGetVcpus(virDomainPtr domain, virVcpuInfoPtr info, int maxinfo, unsigned char* cpumaps,
                                     int maplen) {
    ResetError();
    std::shared_ptr<const StandInVm> vm;
    if (!CurrentVm(domain, vm) || Faulted("virDomainGetVcpus")) {
        return -1;
    }
    if (info == nullptr || maxinfo < 1 || (cpumaps != nullptr && maplen < 1)) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: info, maxinfo or maplen");
        return -1;
    }
    int count = static_cast<int>(vm->vcpuPins.size());
    if (HasFault("vcpus-short") && count > 0) {
        --count;  // a reply that disagrees with the domain's vCPU count
    }
    count = std::min(count, maxinfo);
    for (int n = 0; n < count; ++n) {
        const CpuMap& pins = vm->vcpuPins[static_cast<size_t>(n)];
        info[n] = virVcpuInfo{static_cast<unsigned>(n), VIR_VCPU_RUNNING, 0, pins.first};
        if (cpumaps != nullptr) {
            FillMap(pins, cpumaps + static_cast<size_t>(n) * static_cast<size_t>(maplen), maplen);
        }
    }
    return count;
}

SIMHOST_EXPORT int virDomainGetVcpuPinInfo(virDomainPtr domain, int ncpumaps, unsigned char* cpumaps, int maplen,
                                           unsigned int flags) {
    ResetError();
    std::shared_ptr<const StandInVm> vm;
    if (!CurrentVm(domain, vm) || Faulted("virDomainGetVcpuPinInfo")) {
        return -1;
    }
    if (cpumaps == nullptr || ncpumaps < 1 || maplen < 1 || flags > 1) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: cpumaps, ncpumaps, maplen or flags");
        return -1;
    }
    int count = static_cast<int>(vm->vcpuPins.size());
    if (HasFault("pins-short") && count > 0) {
        --count;
    }
    count = std::min(count, ncpumaps);
    for (int n = 0; n < count; ++n) {
        FillMap(vm->vcpuPins[static_cast<size_t>(n)], cpumaps + static_cast<size_t>(n) * static_cast<size_t>(maplen),
                maplen);
    }
    return count;
}

SIMHOST_EXPORT int virDomainGetIOThreadInfo(virDomainPtr domain, virDomainIOThreadInfoPtr** info, unsigned int flags) {
    ResetError();
    if (info != nullptr) {
        *info = nullptr;
    }
    std::shared_ptr<const StandInVm> vm;
    if (!CurrentVm(domain, vm) || Faulted("virDomainGetIOThreadInfo")) {
        return -1;
    }
    if (info == nullptr || flags > 1) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: info or flags");
        return -1;
    }
    if (vm->ioThreadPins.empty()) {
        return 0;
    }
    int length = HostMapLength();
    auto* list = static_cast<virDomainIOThreadInfoPtr*>(std::calloc(vm->ioThreadPins.size() + 1, sizeof(void*)));
    size_t i = 0;
    for (const auto& [id, pins] : vm->ioThreadPins) {
        auto* record = static_cast<virDomainIOThreadInfoPtr>(std::calloc(1, sizeof(virDomainIOThreadInfo)));
        record->iothread_id = static_cast<unsigned>(id);
        record->cpumaplen = length;
        record->cpumap = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
        FillMap(pins, record->cpumap, length);
        // The record claims one byte less; the byte it no longer owns reads as all CPUs.
        if (HasFault("iothread-map-short") && length > 1) {
            record->cpumaplen = length - 1;
            record->cpumap[length - 1] = 0xFF;
        }
        list[i++] = record;
    }
    *info = list;
    return static_cast<int>(i);
}

SIMHOST_EXPORT void virDomainIOThreadInfoFree(virDomainIOThreadInfoPtr info) {
    if (info == nullptr) {
        return;
    }
    std::free(info->cpumap);
    std::free(info);
}

SIMHOST_EXPORT int virDomainGetEmulatorPinInfo(virDomainPtr domain, unsigned char* cpumap, int maplen,
                                               unsigned int flags) {
    ResetError();
    std::shared_ptr<const StandInVm> vm;
    if (!CurrentVm(domain, vm) || Faulted("virDomainGetEmulatorPinInfo")) {
        return -1;
    }
    if (cpumap == nullptr || maplen < 1 || flags > 1) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: cpumap, maplen or flags");
        return -1;
    }
    FillMap(vm->emulatorPins, cpumap, maplen);
    return 1;
}
