#ifndef ORV_COMMON_TOPOLOGY_INFO_H
#define ORV_COMMON_TOPOLOGY_INFO_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "util/dynamic_bitset.h"

namespace orv::sched::acquire {

// One online CPU as sysfs reports it.
struct CpuInfo {
    uint16_t numaId = 0;
    uint16_t cpuId = 0;
    uint16_t clusterId = 0;
    std::set<uint16_t> clusterCpuSet;

    // {"numaId":N,"cpuId":C,"clusterId":K}; the cluster CPU set is not printed.
    std::string ToStr() const;
};

// One cluster, described by the first of its CPUs met in the directory walk.
struct ClusterInfo {
    uint16_t clusterId = 0;
    uint16_t numaId = 0;
    uint16_t cpuNum = 0;
    std::set<uint16_t> cpuSet;
    // Cluster-local mask of the CPUs excluded by the skip-cpuset option.
    orv::common::DynamicBitset skippedCpuMask;
};

using ClusterInfoMap = std::map<uint16_t, ClusterInfo>;

}  // namespace orv::sched::acquire

#endif
