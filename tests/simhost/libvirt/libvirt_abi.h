/*
 * Fixes the binary contract between the library's exported functions and clients compiled against
 * libvirt's own header. Both sides access the structures directly, so field order, field types and
 * constant values must not change, while connections and domains are passed only as pointers.
 */
#ifndef SIMHOST_LIBVIRT_LIBVIRT_ABI_H
#define SIMHOST_LIBVIRT_LIBVIRT_ABI_H

// The part of libvirt's public client API that the stand-in serves, with libvirt's published
// layouts, signatures and numbering.

extern "C" {

struct SimConnect;
struct SimDomain;
typedef SimConnect* virConnectPtr;
typedef SimDomain* virDomainPtr;

typedef struct _virDomainInfo {
    unsigned char state;
    // Both memory sizes are in KiB.
    unsigned long maxMem;
    unsigned long memory;
    unsigned short nrVirtCpu;
    unsigned long long cpuTime;
} virDomainInfo;
typedef virDomainInfo* virDomainInfoPtr;

typedef struct _virVcpuInfo {
    unsigned int number;
    int state;
    unsigned long long cpuTime;
    int cpu;
} virVcpuInfo;
typedef virVcpuInfo* virVcpuInfoPtr;

typedef struct _virDomainIOThreadInfo {
    unsigned int iothread_id;
    // One bit per CPU, lowest first: CPU 10 is bit 2 of byte 1. Allocated apart from the record
    // and freed with it.
    unsigned char* cpumap;
    int cpumaplen;
} virDomainIOThreadInfo;
typedef virDomainIOThreadInfo* virDomainIOThreadInfoPtr;

typedef struct _virError {
    int code;
    int domain;
    char* message;
    int level;
    virConnectPtr conn;
    virDomainPtr dom;
    char* str1;
    char* str2;
    char* str3;
    int int1;
    int int2;
    void* net;
} virError;
typedef virError* virErrorPtr;

typedef int (*virConnectDomainEventCallback)(virConnectPtr conn, virDomainPtr dom, int event, int detail, void* opaque);
typedef void (*virFreeCallback)(void* opaque);

}  // extern "C"

namespace simhost::abi {

// virErrorNumber, virErrorDomain, virErrorLevel, virDomainState, virVcpuState, list flags.
enum : int {
    VIR_ERR_INTERNAL_ERROR = 1,
    VIR_ERR_INVALID_ARG = 8,
    VIR_ERR_SYSTEM_ERROR = 38,
    VIR_ERR_NO_DOMAIN = 42,
    VIR_ERR_NO_CONNECT = 5,
};
enum : int { VIR_FROM_NONE = 0, VIR_FROM_QEMU = 10, VIR_FROM_RPC = 7 };
enum : int { VIR_ERR_ERROR = 2 };
enum : unsigned char { VIR_DOMAIN_RUNNING = 1 };
enum : int { VIR_VCPU_RUNNING = 1 };
enum : unsigned { VIR_CONNECT_LIST_DOMAINS_ACTIVE = 1, VIR_CONNECT_LIST_DOMAINS_INACTIVE = 2 };

}  // namespace simhost::abi

#endif
