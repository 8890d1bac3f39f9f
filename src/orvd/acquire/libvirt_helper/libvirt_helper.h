#ifndef ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_LIBVIRT_HELPER_H
#define ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_LIBVIRT_HELPER_H

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "libvirt_module/libvirt_module.h"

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

private:
    constexpr LibvirtHelper() = default;

    uint32_t ConnectLocked();
    void CloseConnLocked();
    bool IsAlive(void* handle) const;
    uint32_t RegisterOnCurrentConn(const DomainEventCallback& cb, uint64_t& generation) const;
    uint64_t CurrentGeneration() const;
    uint32_t EnsureLiveRegistration(const DomainEventCallback& cb, uint64_t& registered, bool& wait);
    uint32_t RunEventLoopCycle(const DomainEventCallback& cb, orv::common::VirEventRunDefaultImplFn runFunc,
                               uint64_t& registered, bool& wait);

    // Guards `conn` and connGeneration_; see the class comment.
    static ConnLock connLock_;
    // Counts replacements of `conn`, so the listener learns that another thread reconnected.
    static uint64_t connGeneration_;

    void* conn = nullptr;
};

}  // namespace orv::sched::acquire

#endif
