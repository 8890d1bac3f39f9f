#ifndef ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_LIBVIRT_HELPER_H
#define ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_LIBVIRT_HELPER_H

#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/vm_info.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"

namespace orv::sched::acquire {

using DomainEventCallback = orv::common::VirConnectDomainEventCallback;

// A reader-writer lock that needs neither run-time construction nor destruction,
// so the detached listener may still hold it while the process exits.
class ConnLock {
public:
    constexpr ConnLock() = default;
    void lock() { (void)pthread_rwlock_wrlock(&rwlock); }
    void unlock() { (void)pthread_rwlock_unlock(&rwlock); }
    void lock_shared() { (void)pthread_rwlock_rdlock(&rwlock); }
    void unlock_shared() { (void)pthread_rwlock_unlock(&rwlock); }

private:
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
};

// The libvirt connection shared by all threads, and libvirt's default event loop.
//
// The handle is published and replaced under connLock_: whoever passes `conn` to
// libvirt holds a ConnLease (the lock shared) for the whole call, and only
// Connect/CloseConn/Reconnect take it exclusively, so a reconnect waits until no
// thread is using the old connection and nobody ever sees a half-replaced handle.
// Readers never reconnect while they hold a lease (that would deadlock).
class LibvirtHelper {
public:
    // A reader's hold on the current connection; it is not closed or replaced until the lease ends.
    class ConnLease {
    public:
        explicit ConnLease(const LibvirtHelper& helper) : guard(connLock_), handle(helper.conn) {}
        void* Get() const { return handle; }

    private:
        std::shared_lock<ConnLock> guard;
        void* handle;
    };

    static LibvirtHelper& GetInstance() {
        static LibvirtHelper instance;
        return instance;
    }

    uint32_t Init();
    int DeInit();
    static uint32_t RegisterEventDefaultImpl();
    uint32_t Connect();
    void CloseConn();
    bool IsConnectAlive() const;
    uint32_t Reconnect();
    uint32_t CheckWithReconnect();
    uint32_t GetDomainConnByUUID(const std::string& uuid, void*& dom) const;
    static void GetLastError();
    uint32_t RegisterDomainEvent(const DomainEventCallback& cb) const;
    // The listener loop; returns 0 once the stop flag is seen.
    uint32_t RunEventDefaultImpl(const DomainEventCallback& cb);

    ConnLease LeaseConn() const { return ConnLease(*this); }

    // Reading virtual machines and the VM cache (libvirt_helper_vm.cpp).
    // Adds the VMs to schedule to `vms`; the cache follows every scan.
    uint32_t GetVmInfoList(orv::common::VmInfoMap& vms);
    // The host's CPU-to-node maps, taken once for all the VMs of a scan: with hundreds of CPUs
    // their copies would cost more than the scan.
    struct NodeMaps {
        std::map<uint16_t, uint16_t> cpu2Numa;
        std::map<uint16_t, std::set<uint16_t>> numa2Cpus;
        static NodeMaps Take();
    };
    // 0 read, 16 left alone by rule, otherwise the failing step's status.
    static uint32_t GetVmInfo(void* dom, orv::common::VmInfo& info);
    static uint32_t GetVmInfo(void* dom, orv::common::VmInfo& info, const NodeMaps& nodes);
    static uint32_t GetVmName(void* dom, std::string& name);
    static uint32_t GetVmUUID(void* dom, std::string& uuid);
    static uint32_t GetVmID(void* dom, uint32_t& id);
    static uint32_t GetDomainInfo(void* dom, orv::common::VirDomainInfo& info);
    // The caller gives `list` back to FreeDomains.
    uint32_t GetDomainList(void**& list, int32_t& count) const;
    static void FreeDomain(void* dom);
    static void FreeDomains(void** list, const uint64_t& count);
    static uint32_t GetVmVcpuInfo(void* dom, const int32_t& nrVcpu,
                                  std::map<uint16_t, orv::common::DynamicBitset>& pinning);
    // Also hands out the pinning it read, by vCPU number, for the skip check of the same scan.
    static uint32_t GetVmVcpuMap(void* dom, orv::common::VmInfo& info,
                                 std::map<uint16_t, orv::common::DynamicBitset>& pinning, const NodeMaps& nodes);
    static std::set<uint16_t> GetCpuInNumaRange(const std::set<uint16_t>& cpus);
    static bool IsVcpuPinNuma(const std::set<uint16_t>& cpus);
    static bool IsReschedSkippedDomain(const std::map<uint16_t, orv::common::DynamicBitset>& pinning,
                                       const NodeMaps& nodes);
    static uint32_t GetVmIoThreadCpuMap(void* dom, orv::common::VmInfo& info);
    static uint32_t GetVmEmulatorCpuMap(void* dom, orv::common::VmInfo& info);
    static void FlushVmsPidInfo(orv::common::VmInfoMap& vms);
    // With `tasks`, the task-directory walks of the same scan, the IO threads are found in those.
    static void FlushVmPidInfo(const VmVcpuTidMap& vcpuTids, const Uuid2PidMap& pids, orv::common::VmInfo& info,
                               const TaskListMap* tasks = nullptr);
    static void AddVmInfoToCache(const orv::common::VmInfo& info);
    static void DelVmInfoToCache(const std::string& uuid);
    // Erases the VM's record only while it is the record of that QEMU process: a VM started again
    // under its UUID keeps the record of its new process.
    static void DelVmProcessFromCache(const std::string& uuid, const int32_t& pid);
    static void UpdateCache(const orv::common::VmInfoMap& seen);
    static void GetCache(orv::common::VmInfoMap& out);

    // Every VM the last scan or event saw, scheduled or left alone; guarded by dataMutex_.
    static orv::common::VmInfoMap& vmInfoMapCache;
    static std::mutex dataMutex_;

private:
    constexpr LibvirtHelper() = default;

    // The same operations for a caller that already holds connLock_ exclusively.
    uint32_t Connect(const std::unique_lock<ConnLock>& held);
    void CloseConn(const std::unique_lock<ConnLock>& held);
    bool IsAlive(void* handle) const;
    // Registers on the current connection and tells which connection that was.
    uint32_t RegisterDomainEvent(const DomainEventCallback& cb, uint64_t& generation) const;
    uint64_t CurrentGeneration() const;

    // Guards `conn` and connGeneration_; see the class comment.
    static ConnLock connLock_;
    // Counts replacements of `conn`, so the listener learns that another thread reconnected.
    static uint64_t connGeneration_;

    void* conn = nullptr;
};

}  // namespace orv::sched::acquire

#endif
