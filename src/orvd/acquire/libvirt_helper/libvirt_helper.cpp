/*
 * Keeps one libvirt connection for several threads and runs libvirt's event loop on it. Init loads
 * the library, registers the default event implementation and then connects; libvirt needs the
 * registration before the connection is opened. Opening and closing happen under the exclusive
 * lock and raise a generation counter. The listener loop compares that counter with the one it
 * registered under, which is how it learns that its callback must be registered again.
 */
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"

#include <cerrno>
#include <ctime>
#include <exception>

#include "common/conf.h"
#include "common/logger.h"

namespace orv::sched::acquire {

using orv::common::LibvirtModule;
using orv::common::RET_FAILED;
using orv::common::RET_SUCCESS;
using orv::common::RET_UNAVAILABLE;

ConnLock LibvirtHelper::connLock_;
uint64_t LibvirtHelper::connGeneration_ = 0;

namespace {

const char* const CONNECT_URI = "qemu:///system";
constexpr time_t RETRY_WAIT_SECONDS = 5;

// Sleeps the whole wait across signals; any other error ends it early.
void WaitBeforeRetry() {
    timespec remaining{RETRY_WAIT_SECONDS, 0};
    // nanosleep writes the time left back into remaining, so a signal after two seconds leads to a
    // second sleep of three.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

// A RET_UNAVAILABLE from the event registration is turned into RET_FAILED here, while the status
// of Connect is passed on unchanged.
uint32_t LibvirtHelper::Init() {
    if (LibvirtModule::Init() != RET_SUCCESS) {
        return RET_FAILED;
    }
    if (RegisterEventDefaultImpl() != RET_SUCCESS) {
        return RET_FAILED;
    }
    return Connect();
}

int LibvirtHelper::DeInit() {
    // The check gives its lease back before CloseConn asks for the exclusive lock; holding it
    // across both would deadlock.
    if (IsConnectAlive()) {
        CloseConn();
    }
    return LibvirtModule::DeInit();
}

// RET_UNAVAILABLE means there was no function to call, RET_FAILED that libvirt was called and
// refused. The methods below keep this distinction.
uint32_t LibvirtHelper::RegisterEventDefaultImpl() {
    orv::common::VirEventRegisterDefaultImplFn registerFunc = LibvirtModule::VirEventRegisterDefaultImpl();
    if (registerFunc == nullptr) {
        return RET_UNAVAILABLE;
    }
    int result = registerFunc();
    if (result == 0) {
        return RET_SUCCESS;
    }
    ORV_LOG_ERROR("Registers default event implementation failed. " + std::to_string(result));
    return RET_FAILED;
}

uint32_t LibvirtHelper::Connect() {
    std::unique_lock<ConnLock> lock(connLock_);
    return Connect(lock);
}

// The parameter is not read; it makes the caller show that it holds connLock_. Locking again here
// would deadlock Reconnect.
uint32_t LibvirtHelper::Connect(const std::unique_lock<ConnLock>& /*held*/) {
    try {
        ORV_LOG_INFO("Start to get libvirt connect");
        orv::common::VirConnectOpenFn openFunc = LibvirtModule::VirConnectOpen();
        if (openFunc == nullptr) {
            return RET_UNAVAILABLE;
        }
        // Cleared before the call and saved right after it, so the logged number is neither left
        // over from earlier nor changed by later calls.
        errno = 0;
        conn = openFunc(CONNECT_URI);
        int openErrno = errno;
        // Counted even if opening failed, because conn was overwritten either way. A first connect
        // gives 1; a reconnect then gives 2 on closing and 3 on opening.
        ++connGeneration_;
        if (conn != nullptr) {
            return RET_SUCCESS;
        }
        ORV_LOG_ERROR("Libvirt conn failed, please check the virsh environment. " + std::to_string(openErrno));
        return RET_FAILED;
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(std::string("Connect libvirt failed. err: ") + e.what());
        return RET_FAILED;
    }
}

void LibvirtHelper::CloseConn() {
    std::unique_lock<ConnLock> lock(connLock_);
    CloseConn(lock);
}

void LibvirtHelper::CloseConn(const std::unique_lock<ConnLock>& /*held*/) {
    ORV_LOG_INFO("Start to close libvirt connect");
    // Normal when Reconnect follows a failed attempt, which left conn null.
    if (conn == nullptr) {
        ORV_LOG_WARN("Libvirt connect is empty.");
        return;
    }
    orv::common::VirConnectCloseFn closeFunc = LibvirtModule::VirConnectClose();
    if (closeFunc == nullptr) {
        return;
    }
    (void)closeFunc(conn);
    // Cleared so that later checks find no connection instead of passing a closed handle to
    // libvirt.
    conn = nullptr;
    ++connGeneration_;
}

// Without a handle there is nothing to ask: looking the function up would only log
// a failed lookup when libvirt was never loaded (a start-up that failed before it).
bool LibvirtHelper::IsAlive(void* handle) const {
    if (handle == nullptr) {
        return false;
    }
    orv::common::VirConnectIsAliveFn aliveFunc = LibvirtModule::VirConnectIsAlive();
    // libvirt answers 1 for alive, 0 for dead and -1 for an error; an error counts as dead here.
    return aliveFunc != nullptr && aliveFunc(handle) > 0;
}

// The answer can be outdated as soon as the lease ends, which is why Reconnect asks again under
// the exclusive lock.
bool LibvirtHelper::IsConnectAlive() const {
    ConnLease lease = LeaseConn();
    return IsAlive(lease.Get());
}

// The listener and the VM scan may both find the same dead connection; the
// second one to get here finds the first one's new connection alive and keeps it.
uint32_t LibvirtHelper::Reconnect() {
    std::unique_lock<ConnLock> lock(connLock_);
    // Uses IsAlive directly, because IsConnectAlive would ask for the lock this thread already
    // holds.
    if (IsAlive(conn)) {
        return RET_SUCCESS;
    }
    // Closing and opening share one hold of the lock, so no reader gets in between and finds a
    // null handle.
    CloseConn(lock);
    return Connect(lock);
}

uint32_t LibvirtHelper::CheckWithReconnect() {
    if (IsConnectAlive()) {
        return RET_SUCCESS;
    }
    ORV_LOG_WARN("Libvirt connect is not alive, try to Reconnect.");
    if (Reconnect() != RET_SUCCESS) {
        ORV_LOG_ERROR("Reconnect libvirt failed. Please check environment.");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

// On success the domain belongs to the caller, who has to free it. On RET_UNAVAILABLE dom is left
// as it was.
uint32_t LibvirtHelper::GetDomainConnByUUID(const std::string& uuid, void*& dom) const {
    orv::common::VirDomainLookupByUuidStringFn lookupFunc = LibvirtModule::VirDomainLookupByUuidString();
    if (lookupFunc == nullptr) {
        return RET_UNAVAILABLE;
    }
    {
        ConnLease lease = LeaseConn();
        dom = lookupFunc(lease.Get(), uuid.c_str());
    }
    if (dom != nullptr) {
        return RET_SUCCESS;
    }
    ORV_LOG_ERROR("Get domain connect by uuid failed. uuid=" + uuid);
    return RET_FAILED;
}

// libvirt keeps its last error per thread, so this has to run in the thread whose call failed,
// before another libvirt call replaces the error.
void LibvirtHelper::GetLastError() {
    orv::common::VirGetLastErrorFn lastErrorFunc = LibvirtModule::VirGetLastError();
    if (lastErrorFunc == nullptr) {
        return;
    }
    const orv::common::VirError* error = lastErrorFunc();
    if (error == nullptr || error->message == nullptr) {
        return;
    }
    ORV_LOG_ERROR("Last libvirt error code: " + std::to_string(error->code) +
                  ", domain: " + std::to_string(error->domain) + ", msg: " + error->message);
}

uint32_t LibvirtHelper::RegisterDomainEvent(const DomainEventCallback& cb) const {
    uint64_t generation = 0;
    return RegisterDomainEvent(cb, generation);
}

uint32_t LibvirtHelper::RegisterDomainEvent(const DomainEventCallback& cb, uint64_t& generation) const {
    orv::common::VirConnectDomainEventRegisterFn registerFunc = LibvirtModule::VirConnectDomainEventRegister();
    if (registerFunc == nullptr) {
        return RET_UNAVAILABLE;
    }
    int result = 0;
    {
        ConnLease lease = LeaseConn();
        // Read under the same lease as the registration, so the number belongs to the connection
        // that gets the callback.
        generation = connGeneration_;
        result = registerFunc(lease.Get(), cb, nullptr, nullptr);
    }
    if (result != -1) {
        return RET_SUCCESS;
    }
    ORV_LOG_ERROR("Domain event registry failed.");
    GetLastError();
    return RET_FAILED;
}

uint64_t LibvirtHelper::CurrentGeneration() const {
    // Not read, but it holds the lock shared while the counter is copied.
    ConnLease lease = LeaseConn();
    return connGeneration_;
}

uint32_t LibvirtHelper::RunEventDefaultImpl(const DomainEventCallback& cb) {
    uint64_t registered = 0;
    bool reregister = false;
    orv::common::VirEventRunDefaultImplFn runFunc = nullptr;
    {
        LibvirtModule::UseGuard guard;
        // A failure of this first registration goes back to the caller; the loop below retries
        // later ones, except for RET_UNAVAILABLE.
        uint32_t ret = RegisterDomainEvent(cb, registered);
        if (ret != RET_SUCCESS) {
            return ret;
        }
        runFunc = LibvirtModule::VirEventRunDefaultImpl();
        if (runFunc == nullptr) {
            return RET_UNAVAILABLE;
        }
    }
    while (true) {
        // Looked at once per pass, so a stop takes effect after the current event pass or wait has
        // ended.
        if (Conf::exitFlag.load()) {
            ORV_LOG_INFO("Exit flag is true. virEventRunDefaultImpl loop exit.");
            return RET_SUCCESS;
        }
        // The wait is only noted inside the block and done after it, so the guard is not held
        // during the sleep.
        bool wait = false;
        {
            LibvirtModule::UseGuard guard;
            // The library is being unloaded: there is nothing left to listen to.
            if (!guard.Engaged()) {
                return RET_SUCCESS;
            }
            if (!IsConnectAlive()) {
                ORV_LOG_WARN("Libvirt connect is not alive, try to Reconnect.");
                wait = Reconnect() != RET_SUCCESS;
                if (wait) {
                    ORV_LOG_WARN("Reconnect libvirt failed. Please check environment. Wait for reconnect...");
                }
            }
            // A registration belongs to one connection: whoever replaced it (this loop
            // or the VM scan), the callback is registered again on the new one. libvirt may
            // have gone again in between: a listener that gave up then would miss every later
            // event, so a failed re-registration is retried like a failed reconnect.
            if (!wait && (reregister || registered != CurrentGeneration())) {
                uint32_t ret = RegisterDomainEvent(cb, registered);
                if (ret == RET_UNAVAILABLE) {
                    return ret;
                }
                // Has to be remembered separately: the failed call has already stored the new
                // generation in registered, so the comparison alone would not ask for another try.
                reregister = ret != RET_SUCCESS;
                wait = reregister;
            }
            // Runs one pass of the event loop, and callbacks are called from it in this thread. No
            // lease is held meanwhile, so another thread can reconnect.
            if (!wait && runFunc() < 0) {
                ORV_LOG_ERROR("Failed to run event loop");
                wait = true;
            }
        }
        if (wait) {
            WaitBeforeRetry();
        }
    }
}

}  // namespace orv::sched::acquire
