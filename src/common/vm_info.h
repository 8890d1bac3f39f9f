#ifndef ORV_COMMON_VM_INFO_H
#define ORV_COMMON_VM_INFO_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "util/dynamic_bitset.h"

namespace orv::common {

// One vCPU of a virtual machine: its host thread and its libvirt pinning.
struct VcpuInfo {
    int32_t tid = 0;             // 0 until the thread is found in /proc
    std::set<uint16_t> numaIds;  // NUMA nodes of the pinned CPUs
    DynamicBitset cpuMap;        // libvirt pinning, CpuHelper::MAX_CPU_NUM bits
};

// One libvirt IO thread of a virtual machine.
struct IoThreadInfo {
    int32_t tid = 0;  // 0 until the thread is found in /proc
    DynamicBitset cpuMap;
};

// Everything the daemon knows about one running virtual machine.
struct VmInfo {
    std::string uuid;
    std::string name;
    int32_t pid = 0;  // the QEMU process, also the emulator thread; 0 until found
    DynamicBitset emulatorCpuMap;
    std::unordered_map<uint16_t, IoThreadInfo> ioThreadMap;  // by libvirt IO-thread id
    std::unordered_map<uint16_t, VcpuInfo> vcpuMap;          // by vCPU number
};

// Virtual machines keyed by their UUID text.
using VmInfoMap = std::unordered_map<std::string, VmInfo>;

// libvirt's public domain-information record; virDomainGetInfo writes it, so the layout must match.
struct VirDomainInfo {
    uint8_t state;
    uint64_t maxMem;
    uint64_t memory;
    uint16_t nrVirtCpu;
    uint64_t cpuTime;
};

static_assert(offsetof(VirDomainInfo, maxMem) == 8 && offsetof(VirDomainInfo, memory) == 16 &&
                  offsetof(VirDomainInfo, nrVirtCpu) == 24 && offsetof(VirDomainInfo, cpuTime) == 32 &&
                  sizeof(VirDomainInfo) == 40,
              "VirDomainInfo must have libvirt's layout");

}  // namespace orv::common

#endif
