#include "orvd/cluster_sched/cluster_sched.h"

#include <algorithm>
#include <iterator>

#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"

namespace orv::sched {

using acquire::ClusterInfo;
using acquire::CpuHelper;
using common::Bitset;
using common::Cluster;
using common::ClusterLayer;
using common::DynamicBitset;
using common::VmDomain;
using common::VmEntity;
using common::VmGroup;

ClusterSched& ClusterSched::GetInstance() {
    static ClusterSched instance;
    return instance;
}

uint16_t ClusterSched::ClusterSlotCount(const std::set<uint16_t>& cpuSet) {
    return static_cast<uint16_t>(cpuSet.size());
}

int32_t ClusterSched::SlotCpu(const Cluster& cluster, int32_t slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= cluster.cpuSet.size()) {
        return -1;
    }
    // Slots follow the ascending order of the set: with CPUs {4, 5, 36, 37}, slot 2 is CPU 36.
    return *std::next(cluster.cpuSet.begin(), slot);
}

ClusterLayer ClusterSched::GenFreshLayer(const ClusterInfo& info) {
    ClusterLayer layer;
    layer.cpuNum = info.cpuNum;
    layer.usedBitmap = DynamicBitset(ClusterSlotCount(info.cpuSet));
    if (info.cpuSet.empty()) {
        return layer;
    }
    // The skip mask is indexed by CPU number from the cluster's first CPU; the layer by slot.
    const uint16_t first = *info.cpuSet.begin();
    size_t slot = 0;
    for (const uint16_t cpu : info.cpuSet) {
        const size_t bit = cpu - first;
        // For CPUs {8, 9, 40, 41}, CPU 40 is slot 2 but mask bit 32. A bit past the end of the
        // mask counts as not skipped, so a short mask is fine.
        layer.usedBitmap.set(slot++, bit < info.skippedCpuMask.size() && info.skippedCpuMask.test(bit));
    }
    // Skipped slots are not free: four slots with one skipped leave 3.
    layer.freeCpuNum = static_cast<uint16_t>(layer.usedBitmap.size() - layer.usedBitmap.count());
    return layer;
}

uint32_t ClusterSched::InitClusterInfo() {
    if (CpuHelper::Init() != 0) {
        // The model is still untouched here.
        return 1;
    }
    const acquire::ClusterInfoMap topology = CpuHelper::GetInstance().GenCpuTopology();
    for (const auto& [clusterId, info] : topology) {
        Cluster cluster;
        cluster.clusterId = clusterId;
        cluster.numaId = info.numaId;
        cluster.cpuSet = info.cpuSet;
        cluster.layers.push_back(GenFreshLayer(info));
        numaClusterMap[info.numaId][clusterId] = std::move(cluster);
    }
    return 0;
}

uint16_t ClusterSched::GetGranularity() {
    if (Args::smt) {
        return 1;
    }
    return CpuHelper::GetInstance().GetSmtCpuNr();
}

// The map is not keyed by UUID alone, so every entry is checked. The results are copies: changes
// to them do not reach domainMap until they are stored back.
std::vector<VmDomain> ClusterSched::GetDomainsByUuid(const std::string& uuid) {
    std::vector<VmDomain> domains;
    for (const auto& [key, domain] : domainMap) {
        if (domain.uuid == uuid) {
            domains.push_back(domain);
        }
    }
    return domains;
}

VmEntity ClusterSched::GenEntity(const int32_t pid, const int16_t idx) {
    // A known pid reuses its entry and gets the new idx; the caller receives a copy.
    VmEntity& entity = entityMap[pid];
    entity.pid = pid;
    entity.idx = idx;
    return entity;
}

void ClusterSched::AddEntityToGroup(const VmEntity& entity, const uint16_t granularity, VmGroup& group) {
    Bitset::DynamicBitsetSet(group.usedBitmap, static_cast<uint16_t>(entity.idx), granularity);
    group.entityPids.insert(entity.pid);
}

void ClusterSched::AddGroupToClusterLayer(const VmGroup& group, ClusterLayer& layer) {
    // The count drops by nrCpus whatever the bitmap holds, so the range must be free beforehand or
    // count and bitmap drift apart.
    layer.freeCpuNum = static_cast<uint16_t>(layer.freeCpuNum - static_cast<uint16_t>(group.nrCpus));
    layer.groups.insert(group.id);
    Bitset::DynamicBitsetSet(layer.usedBitmap, static_cast<uint16_t>(group.start), static_cast<uint16_t>(group.nrCpus));
}

// Undoes AddGroupToClusterLayer, and therefore needs the start and nrCpus the group was added
// with; remove it before changing either.
void ClusterSched::DelGroupFromClusterLayer(const VmGroup& group, ClusterLayer& layer) {
    Bitset::DynamicBitsetClear(layer.usedBitmap, static_cast<uint16_t>(group.start),
                               static_cast<uint16_t>(group.nrCpus));
    layer.freeCpuNum = static_cast<uint16_t>(layer.freeCpuNum + static_cast<uint16_t>(group.nrCpus));
    layer.groups.erase(group.id);
}

void ClusterSched::AddGroupToDomain(const VmGroup& group, VmDomain& domain) {
    domain.groups.insert(group.id);
}

void ClusterSched::DelGroupFromDomain(const VmGroup& group, VmDomain& domain) {
    domain.groups.erase(group.id);
}

uint16_t ClusterSched::GetNumaCpuCount(const uint16_t numaId) {
    const auto node = numaClusterMap.find(numaId);
    if (node == numaClusterMap.end()) {
        return 0;
    }
    uint16_t count = 0;
    for (const auto& [clusterId, cluster] : node->second) {
        if (!cluster.layers.empty()) {
            // Only the first layer counts, since further layers cover the same CPUs. Two clusters
            // of 8 CPUs with two layers each give 16 here and 32 in GetNumaTotalCpus.
            count = static_cast<uint16_t>(count + cluster.layers.front().cpuNum);
        }
    }
    return count;
}

uint16_t ClusterSched::GetNumaTotalCpus(const uint16_t numaId) {
    const auto node = numaClusterMap.find(numaId);
    if (node == numaClusterMap.end()) {
        return 0;
    }
    uint16_t total = 0;
    for (const auto& [clusterId, cluster] : node->second) {
        if (!cluster.layers.empty()) {
            total = static_cast<uint16_t>(total + cluster.layers.front().cpuNum * cluster.layers.size());
        }
    }
    return total;
}

void ClusterSched::RestoreVmInfo_() {
    const acquire::ClusterInfoMap topology = CpuHelper::GetInstance().GetCpuTopology();
    for (auto& [numaId, clusters] : numaClusterMap) {
        for (auto& [clusterId, cluster] : clusters) {
            cluster.layers.clear();
            const auto info = topology.find(clusterId);
            if (info != topology.end()) {
                cluster.layers.push_back(GenFreshLayer(info->second));
            }
        }
    }
    overProvision = 1;
    for (auto& [key, domain] : domainMap) {
        domain.groups.clear();
        domain.assignedPids.clear();
        domain.isAssigned = false;
    }
    entityMap.clear();
    groupMap.clear();
    repinGroups.clear();
}

// Uses find rather than operator[], so an unknown id does not create an empty node or cluster. The
// pointer refers to the stored cluster and stays valid until that cluster is erased.
Cluster* ClusterSched::FindCluster(const uint16_t numaId, const uint16_t clusterId) {
    const auto node = numaClusterMap.find(numaId);
    if (node == numaClusterMap.end()) {
        return nullptr;
    }
    const auto cluster = node->second.find(clusterId);
    return cluster == node->second.end() ? nullptr : &cluster->second;
}

}  // namespace orv::sched
