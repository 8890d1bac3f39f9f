/*
 * Loads the libvirt client library at run time and hands out its functions as pointers. Init opens
 * the library, and after that each accessor goes through Resolve, which looks its function up once
 * and keeps the address in an atomic cache. DeInit closes the library at once, or leaves that to
 * the last engaged UseGuard if threads are still inside. The mutex useMutex guards loading,
 * unloading, the user count and the pending flag. An accessor returns null when the library or the
 * symbol is absent, so callers have to test the pointer before calling it.
 */
#include "libvirt_module/libvirt_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "common/constants.h"
#include "common/logger.h"

namespace orv::common {

std::atomic<void*> LibvirtModule::libvirtHandle{nullptr};
std::mutex LibvirtModule::useMutex;
// Number of engaged guards; read and changed only under useMutex.
uint32_t LibvirtModule::userCount = 0;
// Set by a DeInit that met engaged guards; cleared by a later Init or by the unloading itself.
bool LibvirtModule::unloadPending = false;

// In these caches null means "not resolved". They are atomic because Resolve first reads them
// without the mutex.
std::atomic<VirConnectOpenFn> LibvirtModule::virConnectOpenFunc{nullptr};
std::atomic<VirConnectCloseFn> LibvirtModule::virConnectCloseFunc{nullptr};
std::atomic<VirConnectIsAliveFn> LibvirtModule::virConnectIsAliveFunc{nullptr};
std::atomic<VirEventRegisterDefaultImplFn> LibvirtModule::virEventRegisterDefaultImplFunc{nullptr};
std::atomic<VirEventRunDefaultImplFn> LibvirtModule::virEventRunDefaultImplFunc{nullptr};
std::atomic<VirConnectDomainEventRegisterFn> LibvirtModule::virConnectDomainEventRegisterFunc{nullptr};
std::atomic<VirGetLastErrorFn> LibvirtModule::virGetLastErrorFunc{nullptr};
std::atomic<VirDomainLookupByUuidStringFn> LibvirtModule::virDomainLookupByUUIDStringFunc{nullptr};
std::atomic<VirConnectListAllDomainsFn> LibvirtModule::virConnectListAllDomainsFunc{nullptr};
std::atomic<VirDomainGetNameFn> LibvirtModule::virDomainGetNameFunc{nullptr};
std::atomic<VirDomainGetUUIDStringFn> LibvirtModule::virDomainGetUUIDStringFunc{nullptr};
std::atomic<VirDomainGetIDFn> LibvirtModule::virDomainGetIDFunc{nullptr};
std::atomic<VirDomainGetInfoFn> LibvirtModule::virDomainGetInfoFunc{nullptr};
std::atomic<VirDomainFreeFn> LibvirtModule::virDomainFreeFunc{nullptr};
std::atomic<VirDomainGetVcpusFn> LibvirtModule::virDomainGetVcpusFunc{nullptr};
std::atomic<VirDomainGetVcpuPinInfoFn> LibvirtModule::virDomainGetVcpuPinInfoFunc{nullptr};
std::atomic<VirDomainGetIOThreadInfoFn> LibvirtModule::virDomainGetIOThreadInfoFunc{nullptr};
std::atomic<VirDomainIOThreadInfoFreeFn> LibvirtModule::virDomainIOThreadInfoFreeFunc{nullptr};
std::atomic<VirDomainGetEmulatorPinInfoFn> LibvirtModule::virDomainGetEmulatorPinInfoFunc{nullptr};

// stat follows symbolic links, so the owner tested is that of the file the path finally leads to.
// Both user and group must be root, and a path that can't be examined counts as not root-owned.
bool LibvirtModule::isRootOwned(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        std::cerr << "Error\xEF\xBC\x9A"
                     "can not get file status file: "
                  << path << std::endl;
        return false;
    }
    return status.st_uid == 0 && status.st_gid == 0;
}

uint32_t LibvirtModule::Init() {
    // This has to come before dlopen, because loading a library already runs its initialisation
    // code.
    if (!isRootOwned(LIBVIRT_LIB_PATH)) {
        ORV_LOG_ERROR("load libvirt.so.0 failed, it has wrong owner right");
        return RET_FAILED;
    }
    std::lock_guard<std::mutex> lock(useMutex);
    // Repeated calls keep the one handle and don't open the library again, so a single dlclose is
    // enough to balance them.
    if (libvirtHandle.load() != nullptr) {
        unloadPending = false;  // loaded already: a deferred unload is called off
        return RET_SUCCESS;
    }
    void* handle = dlopen(LIBVIRT_LIB_PATH.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ORV_LOG_ERROR("load libvirt.so.0 failed, " + formatRetCode(static_cast<unsigned int>(errno)));
        return RET_FAILED;
    }
    unloadPending = false;
    libvirtHandle.store(handle);
    return RET_SUCCESS;
}

// The cached addresses point into the library and are cleared with it, so a
// later Init never calls into a mapping that is gone.
void LibvirtModule::ClearCachedFunctions() {
    virConnectOpenFunc.store(nullptr);
    virConnectCloseFunc.store(nullptr);
    virConnectIsAliveFunc.store(nullptr);
    virEventRegisterDefaultImplFunc.store(nullptr);
    virEventRunDefaultImplFunc.store(nullptr);
    virConnectDomainEventRegisterFunc.store(nullptr);
    virGetLastErrorFunc.store(nullptr);
    virDomainLookupByUUIDStringFunc.store(nullptr);
    virConnectListAllDomainsFunc.store(nullptr);
    virDomainGetNameFunc.store(nullptr);
    virDomainGetUUIDStringFunc.store(nullptr);
    virDomainGetIDFunc.store(nullptr);
    virDomainGetInfoFunc.store(nullptr);
    virDomainFreeFunc.store(nullptr);
    virDomainGetVcpusFunc.store(nullptr);
    virDomainGetVcpuPinInfoFunc.store(nullptr);
    virDomainGetIOThreadInfoFunc.store(nullptr);
    virDomainIOThreadInfoFreeFunc.store(nullptr);
    virDomainGetEmulatorPinInfoFunc.store(nullptr);
}

// The caller must hold useMutex; it isn't recursive, so locking it here would deadlock. The handle
// and caches are emptied before dlclose, while Resolve is kept out of its lookup. Pointers handed
// out earlier can't be recalled, which is why threads inside the library need a UseGuard.
int LibvirtModule::UnloadLocked() {
    void* handle = libvirtHandle.exchange(nullptr);
    unloadPending = false;
    ClearCachedFunctions();
    return handle == nullptr ? 0 : dlclose(handle);
}

// A result of 0 doesn't prove that the library is gone: it is also returned when nothing was
// loaded and when the unloading is deferred. With two guards engaged, the call sets the flag and
// returns 0; the first guard to leave lowers the count to 1, the second to 0, and that one
// unloads.
int LibvirtModule::DeInit() {
    std::lock_guard<std::mutex> lock(useMutex);
    if (libvirtHandle.load() == nullptr) {
        return 0;
    }
    if (userCount != 0) {
        unloadPending = true;
        return 0;
    }
    return UnloadLocked();
}

// A pending unload turns new guards away, so the count can only fall and newcomers can't keep the
// library loaded. A guard that was refused stays unengaged and isn't counted.
LibvirtModule::UseGuard::UseGuard() {
    std::lock_guard<std::mutex> lock(useMutex);
    if (unloadPending || libvirtHandle.load() == nullptr) {
        return;
    }
    ++userCount;
    engaged = true;
}

// A guard that was never counted must not decrement, since the unsigned count would wrap around at
// 0.
LibvirtModule::UseGuard::~UseGuard() {
    if (!engaged) {
        return;
    }
    std::lock_guard<std::mutex> lock(useMutex);
    --userCount;
    // If Init has called the unload off in the meantime, the flag is false and the library stays
    // loaded.
    if (userCount == 0 && unloadPending) {
        (void)UnloadLocked();
    }
}

// accessor is the caller's name, so that the failure is logged under the accessor.
template <typename Fn>
Fn LibvirtModule::Resolve(std::atomic<Fn>& cache, const char* name, const char* accessor) {
    // Fast path: once an address is cached, calls take no lock.
    Fn func = cache.load();
    if (func != nullptr) {
        return func;
    }
    int lookupErrno = 0;
    {
        // Exclusive of the unloading: an address looked up from a handle being closed must never
        // be stored after the cache was cleared, or a later Init would hand it out.
        std::lock_guard<std::mutex> lock(useMutex);
        // Another thread may have resolved the function while this one waited for the mutex, so
        // the cache is read again.
        func = cache.load();
        if (func != nullptr) {
            return func;
        }
        // The handle stays set while an unload is pending, so lookups still work for threads whose
        // guards are engaged.
        void* handle = libvirtHandle.load();
        // Without a library there is nothing to look in: the global scope must not be searched instead.
        func = handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, name));
        lookupErrno = errno;
        // A failed lookup stores null, which leaves the cache unresolved: the next call tries
        // again, and may succeed after a later Init.
        cache.store(func);
    }
    // Logged after the mutex is released, so other threads don't wait for the log write. Failures
    // aren't remembered, so each failing call logs again.
    if (func == nullptr) {
        Logger::Instance().Log(
            Level::ERROR,
            std::string("Get ") + name + " ptr failed, " + formatRetCode(static_cast<unsigned int>(lookupErrno)),
            __FILE__, __LINE__, accessor);
    }
    return func;
}

// The accessors from here on share one pattern: the cache fixes the pointer type, the string is
// the exported symbol, and __func__ expands here, so a failure is logged under the accessor's name
// and not under Resolve.
VirConnectOpenFn LibvirtModule::VirConnectOpen() {
    return Resolve(virConnectOpenFunc, "virConnectOpen", __func__);
}

VirConnectCloseFn LibvirtModule::VirConnectClose() {
    return Resolve(virConnectCloseFunc, "virConnectClose", __func__);
}

VirConnectIsAliveFn LibvirtModule::VirConnectIsAlive() {
    return Resolve(virConnectIsAliveFunc, "virConnectIsAlive", __func__);
}

// libvirt wants its event implementation registered before the connection that is to deliver
// events is opened.
VirEventRegisterDefaultImplFn LibvirtModule::VirEventRegisterDefaultImpl() {
    return Resolve(virEventRegisterDefaultImplFunc, "virEventRegisterDefaultImpl", __func__);
}

VirEventRunDefaultImplFn LibvirtModule::VirEventRunDefaultImpl() {
    return Resolve(virEventRunDefaultImplFunc, "virEventRunDefaultImpl", __func__);
}

VirConnectDomainEventRegisterFn LibvirtModule::VirConnectDomainEventRegister() {
    return Resolve(virConnectDomainEventRegisterFunc, "virConnectDomainEventRegister", __func__);
}

VirGetLastErrorFn LibvirtModule::VirGetLastError() {
    return Resolve(virGetLastErrorFunc, "virGetLastError", __func__);
}

// The accessor and the symbol differ in case ("Uuid" and "UUID"). Symbol lookup is case-sensitive,
// so the string must keep libvirt's spelling.
VirDomainLookupByUuidStringFn LibvirtModule::VirDomainLookupByUuidString() {
    return Resolve(virDomainLookupByUUIDStringFunc, "virDomainLookupByUUIDString", __func__);
}

VirConnectListAllDomainsFn LibvirtModule::VirConnectListAllDomains() {
    return Resolve(virConnectListAllDomainsFunc, "virConnectListAllDomains", __func__);
}

VirDomainGetNameFn LibvirtModule::VirDomainGetName() {
    return Resolve(virDomainGetNameFunc, "virDomainGetName", __func__);
}

VirDomainGetUUIDStringFn LibvirtModule::VirDomainGetUUIDString() {
    return Resolve(virDomainGetUUIDStringFunc, "virDomainGetUUIDString", __func__);
}

VirDomainGetIDFn LibvirtModule::VirDomainGetID() {
    return Resolve(virDomainGetIDFunc, "virDomainGetID", __func__);
}

VirDomainGetInfoFn LibvirtModule::VirDomainGetInfo() {
    return Resolve(virDomainGetInfoFunc, "virDomainGetInfo", __func__);
}

VirDomainFreeFn LibvirtModule::VirDomainFree() {
    return Resolve(virDomainFreeFunc, "virDomainFree", __func__);
}

VirDomainGetVcpusFn LibvirtModule::VirDomainGetVcpus() {
    return Resolve(virDomainGetVcpusFunc, "virDomainGetVcpus", __func__);
}

VirDomainGetVcpuPinInfoFn LibvirtModule::VirDomainGetVcpuPinInfo() {
    return Resolve(virDomainGetVcpuPinInfoFunc, "virDomainGetVcpuPinInfo", __func__);
}

VirDomainGetIOThreadInfoFn LibvirtModule::VirDomainGetIOThreadInfo() {
    return Resolve(virDomainGetIOThreadInfoFunc, "virDomainGetIOThreadInfo", __func__);
}

// Releases one record obtained through VirDomainGetIOThreadInfo; the array that held the records
// is freed separately.
VirDomainIOThreadInfoFreeFn LibvirtModule::VirDomainIOThreadInfoFree() {
    return Resolve(virDomainIOThreadInfoFreeFunc, "virDomainIOThreadInfoFree", __func__);
}

VirDomainGetEmulatorPinInfoFn LibvirtModule::VirDomainGetEmulatorPinInfo() {
    return Resolve(virDomainGetEmulatorPinInfoFunc, "virDomainGetEmulatorPinInfo", __func__);
}

}  // namespace orv::common
