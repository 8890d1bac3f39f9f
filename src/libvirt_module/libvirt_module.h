#ifndef ORV_LIBVIRT_MODULE_LIBVIRT_MODULE_H
#define ORV_LIBVIRT_MODULE_LIBVIRT_MODULE_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace orv::common {

// Status codes returned by every operation of the system that can fail.
constexpr uint32_t RET_SUCCESS = 0;
constexpr uint32_t RET_FAILED = 1;
constexpr uint32_t RET_UNAVAILABLE = 12;    // a resource (libvirt function, memory) is unavailable
constexpr uint32_t RET_NOT_PERMITTED = 14;  // something required is missing or not permitted
constexpr uint32_t RET_TOLERATED = 16;      // an outcome the caller tolerates

// "retCode=" and the code in upper-case hexadecimal; renders status codes and errno values alike.
inline std::string formatRetCode(unsigned int code) {
    char digits[sizeof(unsigned int) * 2 + 1] = {};
    (void)std::snprintf(digits, sizeof(digits), "%X", code);
    return std::string("retCode=") + digits;
}

// Size of the buffer virDomainGetUUIDString fills, terminator included.
constexpr int VIR_UUID_STRING_BUFLEN = 37;

// libvirt's public records as its client ABI lays them out. Connections and
// domains stay opaque pointers.
struct VirError {
    int code;
    int domain;
    char* message;
    int level;
    void* conn;
    void* dom;
    char* str1;
    char* str2;
    char* str3;
    int int1;
    int int2;
    void* net;
};

struct VirVcpuInfo {
    unsigned int number;
    int state;
    unsigned long long cpuTime;
    int cpu;
};

struct VirDomainIOThreadInfo {
    unsigned int iothreadId;
    unsigned char* cpumap;
    int cpumaplen;
};

// Defined with the VM records: the system's copy of libvirt's domain information.
struct VirDomainInfo;

// libvirt's domain life-cycle callback: (connection, domain, event, detail, opaque).
using VirConnectDomainEventCallback = int (*)(void*, void*, int, int, void*);
using VirFreeCallback = void (*)(void*);

using VirConnectOpenFn = void* (*)(const char*);
using VirConnectCloseFn = int (*)(void*);
using VirConnectIsAliveFn = int (*)(void*);
using VirEventRegisterDefaultImplFn = int (*)();
using VirEventRunDefaultImplFn = int (*)();
using VirConnectDomainEventRegisterFn = int (*)(void*, VirConnectDomainEventCallback, void*, VirFreeCallback);
using VirGetLastErrorFn = VirError* (*)();
using VirDomainLookupByUuidStringFn = void* (*)(void*, const char*);
using VirConnectListAllDomainsFn = int (*)(void*, void***, unsigned int);
using VirDomainGetNameFn = const char* (*)(void*);
using VirDomainGetUUIDStringFn = int (*)(void*, char*);
using VirDomainGetIDFn = unsigned int (*)(void*);
using VirDomainGetInfoFn = int (*)(void*, VirDomainInfo*);
using VirDomainFreeFn = int (*)(void*);
using VirDomainGetVcpusFn = int (*)(void*, VirVcpuInfo*, int, unsigned char*, int);
using VirDomainGetVcpuPinInfoFn = int (*)(void*, int, unsigned char*, int, unsigned int);
using VirDomainGetIOThreadInfoFn = int (*)(void*, VirDomainIOThreadInfo***, unsigned int);
using VirDomainIOThreadInfoFreeFn = void (*)(VirDomainIOThreadInfo*);
using VirDomainGetEmulatorPinInfoFn = int (*)(void*, unsigned char*, int, unsigned int);

// The run-time binding to the libvirt client library: loaded with dlopen after
// an ownership check, each function resolved by name on first use.
class LibvirtModule {
public:
    static uint32_t Init();
    static int DeInit();
    static bool isRootOwned(const std::string& path);

    static VirConnectOpenFn VirConnectOpen();
    static VirConnectCloseFn VirConnectClose();
    static VirConnectIsAliveFn VirConnectIsAlive();
    static VirEventRegisterDefaultImplFn VirEventRegisterDefaultImpl();
    static VirEventRunDefaultImplFn VirEventRunDefaultImpl();
    static VirConnectDomainEventRegisterFn VirConnectDomainEventRegister();
    static VirGetLastErrorFn VirGetLastError();
    static VirDomainLookupByUuidStringFn VirDomainLookupByUuidString();
    static VirConnectListAllDomainsFn VirConnectListAllDomains();
    static VirDomainGetNameFn VirDomainGetName();
    static VirDomainGetUUIDStringFn VirDomainGetUUIDString();
    static VirDomainGetIDFn VirDomainGetID();
    static VirDomainGetInfoFn VirDomainGetInfo();
    static VirDomainFreeFn VirDomainFree();
    static VirDomainGetVcpusFn VirDomainGetVcpus();
    static VirDomainGetVcpuPinInfoFn VirDomainGetVcpuPinInfo();
    static VirDomainGetIOThreadInfoFn VirDomainGetIOThreadInfo();
    static VirDomainIOThreadInfoFreeFn VirDomainIOThreadInfoFree();
    static VirDomainGetEmulatorPinInfoFn VirDomainGetEmulatorPinInfo();

    // Keeps the library mapped while a thread may be executing inside it. The
    // detached listener holds one around each pass through libvirt's event loop;
    // a DeInit that meets a holder defers the unloading to the last one leaving.
    // Engaged() is false once unloading has begun: the holder must not call in.
    class UseGuard {
    public:
        UseGuard();
        ~UseGuard();
        UseGuard(const UseGuard&) = delete;
        UseGuard& operator=(const UseGuard&) = delete;
        bool Engaged() const { return engaged; }

    private:
        bool engaged = false;
    };

private:
    template <typename Fn>
    static Fn Resolve(std::atomic<Fn>& cache, const char* name, const char* accessor);
    static int UnloadLocked();
    static void ClearCachedFunctions();

    static std::atomic<void*> libvirtHandle;
    static std::mutex useMutex;
    static uint32_t userCount;
    static bool unloadPending;

    static std::atomic<VirConnectOpenFn> virConnectOpenFunc;
    static std::atomic<VirConnectCloseFn> virConnectCloseFunc;
    static std::atomic<VirConnectIsAliveFn> virConnectIsAliveFunc;
    static std::atomic<VirEventRegisterDefaultImplFn> virEventRegisterDefaultImplFunc;
    static std::atomic<VirEventRunDefaultImplFn> virEventRunDefaultImplFunc;
    static std::atomic<VirConnectDomainEventRegisterFn> virConnectDomainEventRegisterFunc;
    static std::atomic<VirGetLastErrorFn> virGetLastErrorFunc;
    static std::atomic<VirDomainLookupByUuidStringFn> virDomainLookupByUUIDStringFunc;
    static std::atomic<VirConnectListAllDomainsFn> virConnectListAllDomainsFunc;
    static std::atomic<VirDomainGetNameFn> virDomainGetNameFunc;
    static std::atomic<VirDomainGetUUIDStringFn> virDomainGetUUIDStringFunc;
    static std::atomic<VirDomainGetIDFn> virDomainGetIDFunc;
    static std::atomic<VirDomainGetInfoFn> virDomainGetInfoFunc;
    static std::atomic<VirDomainFreeFn> virDomainFreeFunc;
    static std::atomic<VirDomainGetVcpusFn> virDomainGetVcpusFunc;
    static std::atomic<VirDomainGetVcpuPinInfoFn> virDomainGetVcpuPinInfoFunc;
    static std::atomic<VirDomainGetIOThreadInfoFn> virDomainGetIOThreadInfoFunc;
    static std::atomic<VirDomainIOThreadInfoFreeFn> virDomainIOThreadInfoFreeFunc;
    static std::atomic<VirDomainGetEmulatorPinInfoFn> virDomainGetEmulatorPinInfoFunc;
};

}  // namespace orv::common

#endif
