#ifndef SIMHOST_TESTS_LIBVIRT_CLIENT_H
#define SIMHOST_TESTS_LIBVIRT_CLIENT_H

// The library at the libvirt path, loaded the way the daemon loads it (dlopen, lookups by name).
#include <dlfcn.h>

#include <set>
#include <stdexcept>
#include <string>

#include "common/paths.h"
#include "libvirt/libvirt_abi.h"

namespace simhost::test {

// Lets SIMHOST_FN write a plain function type before the member name, which the usual
// pointer-to-function syntax does not allow.
template <typename Signature>
using Ptr = Signature*;

class LibvirtClient {
    void* handle_;  // first: the function members below are looked up in it

public:
    LibvirtClient() : handle_(::dlopen(kLibvirtPath, RTLD_LAZY)) {
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
        }
    }
    ~LibvirtClient() { ::dlclose(handle_); }
    LibvirtClient(const LibvirtClient&) = delete;
    LibvirtClient& operator=(const LibvirtClient&) = delete;

    // Returns null for a name the library does not export; Get turns that into an exception.
    void* Lookup(const char* name) const { return ::dlsym(handle_, name); }

    template <typename Fn>
    Fn Get(const char* name) const {
        void* address = Lookup(name);
        if (address == nullptr) {
            throw std::runtime_error(std::string("missing ") + name);
        }
        // Nothing checks Fn against the real function, so the signature given must match the
        // library's.
        return reinterpret_cast<Fn>(address);
    }

// The member name doubles as the symbol name through #name. Each lookup is a member initializer,
// so one absent symbol makes the whole construction throw.
#define SIMHOST_FN(name, signature) Ptr<signature> name = Get<Ptr<signature>>(#name)
    SIMHOST_FN(virConnectOpen, virConnectPtr(const char*));
    SIMHOST_FN(virConnectClose, int(virConnectPtr));
    SIMHOST_FN(virConnectIsAlive, int(virConnectPtr));
    SIMHOST_FN(virEventRegisterDefaultImpl, int());
    SIMHOST_FN(virEventRunDefaultImpl, int());
    SIMHOST_FN(virConnectDomainEventRegister,
               int(virConnectPtr, virConnectDomainEventCallback, void*, virFreeCallback));
    SIMHOST_FN(virGetLastError, virErrorPtr());
    SIMHOST_FN(virDomainLookupByUUIDString, virDomainPtr(virConnectPtr, const char*));
    SIMHOST_FN(virConnectListAllDomains, int(virConnectPtr, virDomainPtr**, unsigned));
    SIMHOST_FN(virDomainGetName, const char*(virDomainPtr));
    SIMHOST_FN(virDomainGetUUIDString, int(virDomainPtr, char*));
    SIMHOST_FN(virDomainGetID, unsigned(virDomainPtr));
    SIMHOST_FN(virDomainGetInfo, int(virDomainPtr, virDomainInfoPtr));
    SIMHOST_FN(virDomainFree, int(virDomainPtr));
    SIMHOST_FN(virDomainGetVcpus, int(virDomainPtr, virVcpuInfoPtr, int, unsigned char*, int));
    SIMHOST_FN(virDomainGetVcpuPinInfo, int(virDomainPtr, int, unsigned char*, int, unsigned));
    SIMHOST_FN(virDomainGetIOThreadInfo, int(virDomainPtr, virDomainIOThreadInfoPtr**, unsigned));
    SIMHOST_FN(virDomainIOThreadInfoFree, void(virDomainIOThreadInfoPtr));
    SIMHOST_FN(virDomainGetEmulatorPinInfo, int(virDomainPtr, unsigned char*, int, unsigned));
#undef SIMHOST_FN
};

// length counts bytes, and bit 0 of byte 0 is CPU 0. For the bytes 0x05, 0x01 and length 2 the
// result is {0, 2, 8}; length 0 gives an empty set.
inline std::set<int> MapToCpus(const unsigned char* map, int length) {
    std::set<int> cpus;
    for (int cpu = 0; cpu < length * 8; ++cpu) {
        if ((map[cpu / 8] >> (cpu % 8)) & 1) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

}  // namespace simhost::test

#endif
