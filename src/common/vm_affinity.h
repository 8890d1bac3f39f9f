#ifndef ORV_COMMON_VM_AFFINITY_H
#define ORV_COMMON_VM_AFFINITY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/vm_domain.h"

namespace orv::common {

// The affinity query's result: copies taken under the scheduler's shared lock, independent of the model.

// One placed vCPU: its thread and the host CPU of its slot (-1 when the thread has no entity).
struct VcpuAffinityInfo {
    uint16_t vcpu = 0;
    int32_t pid = 0;
    int32_t cpuIdx = -1;
};

// The part of one VM on one NUMA node.
struct VmDomainAffinity {
    uint16_t numaId = 0;
    std::vector<VmGroup> groups;  // ascending group id
    std::map<uint16_t, VcpuAffinityInfo> vcpuAffinityInfoMap;

    // {"numaId":N,"groups":[..],"vcpuAffinityInfoMap":{"V":{"vcpu":V,"pid":P,"cpuIdx":C},..}}
    std::string ToStr() const;
};

// One VM with every NUMA part of it.
struct VmAffinity {
    std::string uuid;
    std::string name;
    int32_t tgid = 0;
    std::set<int32_t> ioThreadIds;
    std::unordered_map<uint16_t, VmDomainAffinity> domainAffinityMap;

    // {"uuid":U,"name":N,"tgid":T,"ioThreadIds":[..],"domainAffinityMap":{"N":{..},..}}; nothing escaped.
    std::string ToStr() const;
};

// UUID -> VM: the query's out-parameter.
using VmAffinityMap = std::unordered_map<std::string, VmAffinity>;

// The affinity query's reply body: {"<uuid>":<VmAffinity text>,...} in the map's order.
std::string AffinityMapToStr(const VmAffinityMap& vms);

}  // namespace orv::common

#endif
