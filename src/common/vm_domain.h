#ifndef ORV_COMMON_VM_DOMAIN_H
#define ORV_COMMON_VM_DOMAIN_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/dynamic_bitset.h"

namespace orv::common {

// The scheduler's records are plain values: they name one another by key
// (group id, domain key, thread id) and never point at one another.

// One row of the slots of a cluster, with its own record of taken slots.
struct ClusterLayer {
    uint16_t freeCpuNum = 0;   // slots neither skipped nor inside a group
    uint16_t cpuNum = 0;       // the cluster's CPU count
    DynamicBitset usedBitmap;  // on for skipped slots and for every slot inside a group
    std::set<std::string> groups;
};

// One cluster of a NUMA node: its host CPUs and its layers (layer i at index i).
struct Cluster {
    uint16_t clusterId = 0;
    uint16_t numaId = 0;
    std::set<uint16_t> cpuSet;
    std::vector<ClusterLayer> layers;
};

// A run of slots [start, start + nrCpus) of one layer of one cluster, given to one domain.
struct VmGroup {
    std::string domainId;
    std::string id;
    uint16_t clusterId = 0;
    uint8_t layerId = 0;
    int32_t start = 0;
    int32_t nrCpus = 0;
    DynamicBitset usedBitmap;  // slots booked by its entities
    std::set<int32_t> entityPids;

    // Part of the affinity reply body (vm_affinity.cpp):
    // {"id":"I","clusterId":C,"layerId":L,"start":S,"nrCpus":N,"usedBitmap":0110,"entityPids":[..]}
    std::string ToStr() const;
};

// One vCPU thread placed on a slot of a group.
struct VmEntity {
    int32_t pid = 0;
    int32_t idx = 0;
};

// The part of one virtual machine that lives on one NUMA node.
struct VmDomain {
    std::string uuid;
    std::string name;
    uint16_t numaId = 0;
    int32_t tgid = 0;
    uint64_t startTime = 0;      // of the tgid's process (clock ticks after boot); 0 unknown
    bool processUnread = false;  // its stat file could not be read at the last pass (said once)
    std::set<int32_t> ioThreadIds;
    std::map<int32_t, uint16_t> vcpuPidMap;  // vCPU thread id -> vCPU number
    DynamicBitset cpuMask;                   // host CPUs every vCPU of the VM may use
    std::set<std::string> groups;
    std::set<int32_t> assignedPids;  // emulator and IO-thread ids whose cpuset was written
    bool isAssigned = false;

    // {"uuid":"U","numaId":N,"tgid":T,"ioThreadIds":[..],"groups":[..]}
    std::string ToStr() const;
};

// The key of a domain in the scheduler: the VM's UUID, "_" and the NUMA id.
std::string DomainKey(const std::string& uuid, uint16_t numaId);

// The key of a group: its domain key, "_", the cluster id, "_" and the layer id.
std::string GroupId(const std::string& domainKey, uint16_t clusterId, uint8_t layerId);

}  // namespace orv::common

#endif
