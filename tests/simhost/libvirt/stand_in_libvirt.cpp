// The stand-in libvirt client library: serves the simulated VMs that the controller records
// below /run/simhost, with libvirt's semantics for the calls the daemon makes.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// The running VM behind a handle, as recorded now; fails as libvirt does for a VM that stopped.
bool CurrentVm(virDomainPtr dom, std::shared_ptr<const VmRecord>& vm) {
    if (dom == nullptr) {
        SetError(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "invalid argument: domain");
        return false;
    }
    if (!Alive(dom->generation)) {
        SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_RPC, "internal error: client socket is closed");
        return false;
    }
    std::shared_ptr<const VmRecord> found = LoadVm(dom->uuid);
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

// The host's CPU-map length, as libvirt sizes it: one bit per possible CPU.
int HostMapLength() {
    try {
        std::set<int> possible = ParseCpuList(ReadFile("/sys/devices/system/cpu/possible"));
        return possible.empty() ? 1 : (*possible.rbegin() + 1 + 7) / 8;
    } catch (const std::exception&) {
        return 1;
    }
}

void FillMap(const std::set<int>& cpus, unsigned char* map, int length) {
    std::memset(map, 0, static_cast<size_t>(length));
    for (int cpu : cpus) {
        if (cpu / 8 < length) {
            map[cpu / 8] |= static_cast<unsigned char>(1u << (cpu % 8));
        }
    }
}

void SleepMs(int ms) {
    timespec ts{0, ms * 1000000L};
    ::nanosleep(&ts, nullptr);
}

struct Delivery {
    SimConnect* conn;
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
            deliveries.push_back({conn, conn->registrations, std::move(events)});
        }
    }
    return deliveries;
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
SIMHOST_EXPORT int virEventRunDefaultImpl(void) {
    ResetError();
    if (!gEventImplRegistered) {
        SetError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_NONE, "internal error: no event implementation registered");
        return -1;
    }
    if (Faulted("virEventRunDefaultImpl")) {
        return -1;
    }
    for (int waited = 0; waited < kRunWaitMs; waited += kPollMs) {
        std::vector<Delivery> deliveries = CollectDeliveries();
        if (deliveries.empty()) {
            SleepMs(kPollMs);
            continue;
        }
        for (const Delivery& d : deliveries) {
            for (const EventRecord& e : d.events) {
                for (const Registration& r : d.registrations) {
                    // The handle belongs to the library and is released once the callback returns.
                    virDomainPtr dom = NewDomain(e.uuid, e.name, e.id, d.conn->generation);
                    r.callback(d.conn, dom, e.event, e.detail, r.opaque);
                    delete dom;
                }
            }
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
    std::shared_ptr<const VmRecord> vm = LoadVm(uuidstr);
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
    std::vector<std::shared_ptr<const VmRecord>> vms;
    // Every simulated VM is running: only a request for inactive domains alone finds none.
    if ((flags & VIR_CONNECT_LIST_DOMAINS_ACTIVE) != 0 || (flags & VIR_CONNECT_LIST_DOMAINS_INACTIVE) == 0) {
        vms = LoadVms();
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
    std::shared_ptr<const VmRecord> vm;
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
    std::shared_ptr<const VmRecord> vm;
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
        const std::set<int>& pins = vm->vcpuPins[static_cast<size_t>(n)];
        info[n] = virVcpuInfo{static_cast<unsigned>(n), VIR_VCPU_RUNNING, 0, pins.empty() ? -1 : *pins.begin()};
        if (cpumaps != nullptr) {
            FillMap(pins, cpumaps + static_cast<size_t>(n) * static_cast<size_t>(maplen), maplen);
        }
    }
    return count;
}

SIMHOST_EXPORT int virDomainGetVcpuPinInfo(virDomainPtr domain, int ncpumaps, unsigned char* cpumaps, int maplen,
                                           unsigned int flags) {
    ResetError();
    std::shared_ptr<const VmRecord> vm;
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
    std::shared_ptr<const VmRecord> vm;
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
    std::shared_ptr<const VmRecord> vm;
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
