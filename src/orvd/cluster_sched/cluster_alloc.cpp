#include <algorithm>
#include <vector>

#include "common/logger.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "util/string_util.h"

namespace orv::sched {

using common::Bitset;
using common::Cluster;
using common::ClusterLayer;
using common::DynamicBitset;
using common::StringUtil;
using common::VmDomain;
using common::VmGroup;
using common::VmInfo;
using common::VmInfoMap;

namespace {

constexpr uint32_t NO_SUITABLE_NUMA = 16;

// vCPU numbers in ascending order: the visiting order of a VM's vCPUs wherever it matters.
std::vector<uint16_t> SortedVcpus(const VmInfo& info) {
    std::vector<uint16_t> vcpus;
    vcpus.reserve(info.vcpuMap.size());
    for (const auto& [vcpu, vcpuInfo] : info.vcpuMap) {
        vcpus.push_back(vcpu);
    }
    std::sort(vcpus.begin(), vcpus.end());
    return vcpus;
}

VmDomain GenDomain(const VmInfo& info, const uint16_t numaId) {
    VmDomain domain;
    domain.uuid = info.uuid;
    domain.name = info.name;
    domain.numaId = numaId;
    domain.tgid = info.pid;
    // Read once, when the domain is made: the pass then tells the VM's QEMU from a later process
    // given the same pid by one small read per domain (and reads it then, should it fail here).
    if (info.pid > 0) {
        const acquire::ProcessStart start = acquire::ProcHelper::ReadStartTime(info.pid);
        domain.startTime = start.state == acquire::ProcessStart::State::Running ? start.startTime : 0;
    }
    for (const auto& [ioThreadId, ioThread] : info.ioThreadMap) {
        domain.ioThreadIds.insert(ioThreadId);
    }
    const std::vector<uint16_t> vcpus = SortedVcpus(info);
    const uint16_t maskBits = static_cast<uint16_t>(info.vcpuMap.at(vcpus.front()).cpuMap.size());
    domain.cpuMask = Bitset::GenDynamicBitSetByArea(maskBits, 0, maskBits);
    for (const uint16_t vcpu : vcpus) {
        const common::VcpuInfo& vcpuInfo = info.vcpuMap.at(vcpu);
        domain.vcpuPidMap[vcpuInfo.tid] = vcpu;
        Bitset::DynamicBitsetAnd(domain.cpuMask, vcpuInfo.cpuMap);
    }
    return domain;
}

// The VM runs in another QEMU process than the one its domains were made for, and that one has
// ended: it was stopped without an event that reached us and started again under its UUID. A record
// that merely differs (a scan that began before a start event placed the new process) proves nothing.
// A new process that got the old one's pid is left to the pass, which compares start times.
bool IsStartedAgain(const VmDomain& known, const VmInfo& info) {
    if (info.pid == 0 || known.tgid == info.pid) {
        return false;
    }
    return ClusterSched::IsVmProcessGone(known);
}

}  // namespace

// The slots of domains about to be released no longer count for the NUMA choice of this pass.
void ClusterSched::ForgetUsedSlots(const std::vector<VmDomain>& domains, NumaUsedCpuMap& used) {
    for (const VmDomain& domain : domains) {
        for (const std::string& id : domain.groups) {
            const auto group = groupMap.find(id);
            if (group == groupMap.end()) {
                continue;
            }
            uint16_t& count = used[group->second.layerId][domain.numaId];
            const auto slots = static_cast<uint16_t>(group->second.nrCpus);
            count = count > slots ? static_cast<uint16_t>(count - slots) : 0;
        }
    }
}

// Translates the domain's CPU mask into slot positions of the cluster, where slot 0 is the first
// CPU of its set. A set bit means forbidden. For a cluster of CPUs 8, 9, 10 and 11 and a domain
// allowed on 8 and 9, bits 2 and 3 are set. CPUs beyond the end of the mask are forbidden too.
DynamicBitset ClusterSched::GetForbiddenMask(const VmDomain& domain, const Cluster& cluster) {
    DynamicBitset forbid(ClusterSlotCount(cluster.cpuSet));
    size_t slot = 0;
    for (const uint16_t cpu : cluster.cpuSet) {
        forbid.set(slot++, cpu >= domain.cpuMask.size() || !domain.cpuMask.test(cpu));
    }
    return forbid;
}

// Sums booked slots per layer and node from the cluster layers. A layer with 8 CPUs of which 3 are
// free adds 5. Nodes without clusters get no entry.
NumaUsedCpuMap ClusterSched::GetNumaUsedCpuMap() {
    NumaUsedCpuMap used;
    for (uint8_t layerId = 0; layerId < overProvision; ++layerId) {
        for (const auto& [numaId, clusters] : numaClusterMap) {
            if (clusters.empty()) {
                continue;
            }
            uint16_t& count = used[layerId][numaId];
            for (const auto& [clusterId, cluster] : clusters) {
                if (cluster.layers.size() <= layerId) {
                    continue;
                }
                const ClusterLayer& layer = cluster.layers[layerId];
                count = static_cast<uint16_t>(count + layer.cpuNum - layer.freeCpuNum);
            }
        }
    }
    return used;
}

// Picks, in the lowest layer that has room, the fullest node that still fits the VM, which keeps
// emptier nodes free for large VMs. With 32 CPUs per node and 10 and 20 in use, a VM of 8 goes to
// the second node (28 fit), while one of 16 goes to the first (36 would not). numaId is written
// only when a node was found.
uint32_t ClusterSched::SelectVmNuma(const VmInfo& info, NumaUsedCpuMap& used, uint16_t& numaId) {
    // A VM without vCPUs has nothing to place and no node to prefer.
    if (info.vcpuMap.empty()) {
        return 1;
    }
    std::set<uint16_t> available;
    for (const auto& [node, clusters] : numaClusterMap) {
        // The whole VM goes to one node, so a node qualifies only if each vCPU lists it.
        const bool allowedByEveryVcpu =
            std::all_of(info.vcpuMap.begin(), info.vcpuMap.end(),
                        [node = node](const auto& vcpu) { return vcpu.second.numaIds.count(node) != 0; });
        if (allowedByEveryVcpu) {
            available.insert(node);
        }
    }
    if (available.empty()) {
        return 1;
    }
    ORV_LOG_DEBUG("availableNumas=" + StringUtil::SetToStr(available, ", "));
    const uint16_t vcpuNum = static_cast<uint16_t>(info.vcpuMap.size());
    for (uint8_t layerId = 0; layerId < overProvision; ++layerId) {
        int32_t best = -1;
        for (const uint16_t node : available) {
            const uint16_t count = GetNumaCpuCount(node);
            const uint16_t usedCount = used[layerId][node];
            ORV_LOG_DEBUG("layerId=" + std::to_string(layerId) + ", numaId=" + std::to_string(node) +
                          ", usedCpu=" + std::to_string(usedCount) + ", cpus=" + std::to_string(vcpuNum) +
                          ", numaCpuCount=" + std::to_string(count));
            // Skipping equal counts as well makes the lowest node number win a tie, since the set
            // is visited in ascending order. The start value -1 lets even an unused node with
            // count 0 be taken.
            if (best >= usedCount) {
                continue;
            }
            if (usedCount + vcpuNum > count) {
                continue;
            }
            numaId = node;
            best = usedCount;
        }
        if (best != -1) {
            // Books the VM in the caller's table, so the next VM placed with the same table sees
            // these CPUs as taken although no slots are allocated yet.
            used[layerId][numaId] = static_cast<uint16_t>(used[layerId][numaId] + vcpuNum);
            return 0;
        }
    }
    return 1;
}

uint32_t ClusterSched::UpdateDomainInfo_(const VmInfo& info, NumaUsedCpuMap& used, VmDomain& domain) {
    // A VM that already has a domain stays where it is: choosing again would count it twice
    // and could split a running VM onto a second node.
    const std::vector<VmDomain> existing = GetDomainsByUuid(info.uuid);
    if (!existing.empty() && !IsStartedAgain(existing.front(), info)) {
        domain = existing.front();
        return 0;
    }
    if (!existing.empty()) {
        ForgetUsedSlots(existing, used);
        ReleaseGoneVm_(info.uuid);
    }
    uint16_t numaId = 0;
    if (SelectVmNuma(info, used, numaId) != 0) {
        ORV_LOG_WARN("No suitable numa for vm. uuid=" + info.uuid);
        return NO_SUITABLE_NUMA;
    }
    ORV_LOG_DEBUG("vm name=" + StringUtil::EscapeControlChars(info.name) + ", uuid=" + info.uuid +
                  ", select numa id=" + std::to_string(numaId));
    const std::string key = common::DomainKey(info.uuid, numaId);
    auto stored = domainMap.find(key);
    if (stored == domainMap.end()) {
        stored = domainMap.emplace(key, GenDomain(info, numaId)).first;
    }
    domain = stored->second;
    return 0;
}

void ClusterSched::UpdateDomainInfos_(const VmInfoMap& vms) {
    // One table serves the whole batch. Rebuilding it for each VM would miss those placed just
    // before, which hold no slots yet.
    NumaUsedCpuMap used = GetNumaUsedCpuMap();
    for (const auto& [uuid, info] : vms) {
        VmDomain scratch;
        (void)UpdateDomainInfo_(info, used, scratch);  // a failure has been logged
    }
}

uint16_t ClusterSched::GetHeldSlots(const VmDomain& domain) {
    uint16_t held = 0;
    for (const std::string& id : domain.groups) {
        const auto group = groupMap.find(id);
        if (group != groupMap.end()) {
            held = static_cast<uint16_t>(held + group->second.nrCpus);
        }
    }
    return held;
}

// Removes each group from its cluster layer while its entry still exists, because the entry tells
// which cluster and layer to look in. If the cluster or layer is gone, the entry and the domain's
// id are dropped all the same. The ids must be a set other than domain.groups, which shrinks
// during the loop.
void ClusterSched::ReleaseGroups(VmDomain& domain, const std::set<std::string>& ids) {
    for (const std::string& id : ids) {
        const auto group = groupMap.find(id);
        if (group != groupMap.end()) {
            Cluster* cluster = FindCluster(domain.numaId, group->second.clusterId);
            if (cluster != nullptr && cluster->layers.size() > group->second.layerId) {
                DelGroupFromClusterLayer(group->second, cluster->layers[group->second.layerId]);
            }
            groupMap.erase(group);
        }
        domain.groups.erase(id);
    }
}

uint32_t ClusterSched::Alloc(VmDomain& domain) {
    const uint16_t granularity = GetGranularity();
    if (granularity == 0) {
        ORV_LOG_ERROR("Get granularity failed.");
        return 1;
    }
    // With a granularity of 2 and 8 vCPUs the domain needs 16 slots. If 4 are held from before, 12
    // remain to be found.
    const uint16_t need = static_cast<uint16_t>(granularity * domain.vcpuPidMap.size());
    if (domain.isAssigned) {
        ORV_LOG_DEBUG("domain=" + domain.ToStr() + " already allocated.");
        return 0;
    }
    // Compared with the node's total, not with its free slots: a VM larger than the node is
    // refused at once, even if several layers together could hold it.
    const uint16_t total = GetNumaTotalCpus(domain.numaId);
    if (total < need) {
        ORV_LOG_ERROR("domain nr=" + std::to_string(need) + " over numa cpu. numa=" + std::to_string(domain.numaId) +
                      ", total=" + std::to_string(total));
        return 1;
    }
    // Groups kept from an earlier pass (slots granted, some vCPU not placed) count towards the need,
    // so a retry never books the same VM twice.
    const uint16_t held = GetHeldSlots(domain);
    uint16_t remaining = need > held ? static_cast<uint16_t>(need - held) : 0;
    // Remembered so that a failure can tell the groups granted by this call from those held before
    // it, which stay.
    const std::set<std::string> heldGroups = domain.groups;
    while (remaining != 0) {
        const uint16_t got = AllocClusterGroupToDomain(domain, remaining);
        if (got == 0) {
            // Give back what this call granted: a caller that drops its copy of the domain
            // would otherwise leave slots booked by groups that no domain lists.
            std::set<std::string> granted;
            std::set_difference(domain.groups.begin(), domain.groups.end(), heldGroups.begin(), heldGroups.end(),
                                std::inserter(granted, granted.end()));
            ReleaseGroups(domain, granted);
            ORV_LOG_ERROR("Allocate domain=" + domain.ToStr() +
                          " failed, no enough cpu, numa=" + std::to_string(domain.numaId));
            return 1;
        }
        // A grant is never larger than the request, so this cannot wrap below zero. A need of 12
        // may be met by a whole cluster of 8 and then by 4 slots in another.
        remaining = static_cast<uint16_t>(remaining - got);
    }
    ORV_LOG_INFO("Allocate domain=" + domain.ToStr() +
                 " successfully, group=" + StringUtil::SetToStr(domain.groups, ", "));
    return 0;
}

// Grants at most one group per call and returns its size, which may be less than wanted; Alloc
// calls again for the rest. The order is all clusters of the node in one layer, then the next
// layer. 0 means that no cluster could give anything.
uint16_t ClusterSched::AllocClusterGroupToDomain(VmDomain& domain, const uint16_t want) {
    const auto node = numaClusterMap.find(domain.numaId);
    for (uint8_t layerId = 0; layerId < overProvision; ++layerId) {
        if (node != numaClusterMap.end()) {
            for (auto& [clusterId, cluster] : node->second) {
                if (cluster.layers.size() <= layerId) {
                    continue;
                }
                DynamicBitset forbid = GetForbiddenMask(domain, cluster);
                const uint16_t got = AllocGroupFromCluster(want, layerId, domain, cluster, forbid);
                if (got > 0) {
                    ORV_LOG_INFO("Allocated clusterId=" + std::to_string(clusterId) +
                                 ", allocNum=" + std::to_string(got) + ", layerId=" + std::to_string(layerId));
                    return got;
                }
            }
        }
        ORV_LOG_WARN("overProvision=" + std::to_string(MAX_OVER_PROVISION) + ", can't raise up again.");
    }
    return 0;
}

uint16_t ClusterSched::AllocGroupFromCluster(const uint16_t want, const uint8_t layerId, VmDomain& domain,
                                             Cluster& cluster, DynamicBitset& forbid) {
    ClusterLayer& layer = cluster.layers[layerId];
    const std::string domainKey = common::DomainKey(domain.uuid, domain.numaId);
    const std::string id = common::GroupId(domainKey, cluster.clusterId, layerId);
    // The group id names its place: a second group of the domain here would overwrite the first.
    if (domain.groups.count(id) != 0 || groupMap.count(id) != 0) {
        return 0;
    }
    // Masks of unequal length would hide the taken slots from the search: refuse the cluster.
    if (forbid.size() != layer.usedBitmap.size()) {
        return 0;
    }
    // After this, a set bit is a slot that the domain may not use or that another group in this
    // layer already holds.
    Bitset::DynamicBitsetOr(forbid, layer.usedBitmap);
    uint16_t size = want;
    // A request as large as the cluster or larger takes it whole, but only when it is entirely
    // free. With 8 slots, a request for 12 gets 8 from an empty cluster and nothing from one with
    // 6 free, while a request for 4 is satisfied by either if a position is found.
    if (want >= layer.cpuNum && layer.freeCpuNum == layer.cpuNum) {
        size = layer.cpuNum;
    } else if (layer.freeCpuNum < want) {
        return 0;
    }
    // Enough free slots in number do not guarantee a place, because the domain's mask may rule
    // some out. A negative result means there is no position for this size.
    const int16_t start = Bitset::FindFirstIdlePos(forbid, 0, size);
    if (start < 0) {
        return 0;
    }
    VmGroup group;
    group.domainId = domainKey;
    group.id = id;
    group.clusterId = cluster.clusterId;
    group.layerId = layerId;
    group.start = start;
    group.nrCpus = size;
    group.usedBitmap = DynamicBitset(ClusterSlotCount(cluster.cpuSet));
    groupMap[id] = group;
    AddGroupToClusterLayer(group, layer);
    AddGroupToDomain(group, domain);
    return size;
}

void ClusterSched::Free(VmDomain& domain) {
    // A copy is needed: ReleaseGroups erases ids from domain.groups as it goes, which would
    // invalidate a loop running over that same set.
    const std::set<std::string> ids = domain.groups;
    ReleaseGroups(domain, ids);
    domain.groups.clear();
}

}  // namespace orv::sched
