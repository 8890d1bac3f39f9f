#include <chrono>
#include <iterator>
#include <vector>

#include "common/logger.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "orvd/cluster_sched/cluster_sched.h"

namespace orv::sched {

using acquire::CpuHelper;
using acquire::LibvirtHelper;
using acquire::ProcessStart;
using acquire::ProcHelper;
using common::Bitset;
using common::Cluster;
using common::ClusterLayer;
using common::DynamicBitset;
using common::VmDomain;
using common::VmGroup;

// The pointer leads into domainMap itself, so changes through it are kept, and it holds only until
// that entry is erased. It is null when no domain is stored under the group's domainId.
VmDomain* ClusterSched::OwnerOf(const VmGroup& group) {
    const auto domain = domainMap.find(group.domainId);
    return domain == domainMap.end() ? nullptr : &domain->second;
}

// opMutex_ is taken before stateMutex_, the same order as in the other entry points that hold
// both; a different order could deadlock. Code that already holds them, such as DelDomainInfo,
// calls ClusterCompaction_ instead, since neither mutex may be locked twice by one thread.
void ClusterSched::ClusterCompaction() {
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    ClusterCompaction_();
}

void ClusterSched::ClusterCompaction_() {
    ORV_LOG_DEBUG("Start to compact cpu.");
    const CgroupLookupScope lookups;
    const auto begin = std::chrono::system_clock::now();
    ReleaseGoneVms_();
    (void)CleanDyingPid();
    RepinMarkedGroups_();
    for (auto& [numaId, clusters] : numaClusterMap) {
        ORV_LOG_DEBUG("Start to compact cpu by numa, numa=" + std::to_string(numaId));
        CompactionCluster(clusters);
        ORV_LOG_DEBUG("End to compact cpu by numa, numa=" + std::to_string(numaId));
    }
    for (const std::string& uuid : emulatorNeedAssignVms) {
        std::vector<VmDomain> domains = GetDomainsByUuid(uuid);
        AssignEmulatorCpu_(domains);
    }
    for (const std::string& uuid : ioThreadNeedAssignVms) {
        std::vector<VmDomain> domains = GetDomainsByUuid(uuid);
        AssignIoThreadsCpu_(domains);
    }
    emulatorNeedAssignVms.clear();
    ioThreadNeedAssignVms.clear();
    ++compactionCount;
    const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - begin);
    ORV_LOG_DEBUG("End to compact cpu, total count=" + std::to_string(compactionCount) +
                  ", cost=" + std::to_string(cost.count()) + "us.");
}

bool ClusterSched::IsVmProcessGone(const VmDomain& domain) {
    if (domain.tgid <= 0) {
        return false;  // its process was never found: nothing tells whether it has ended
    }
    return IsVmProcessGone(domain, ProcHelper::ReadStartTime(domain.tgid));
}

bool ClusterSched::IsVmProcessGone(const VmDomain& domain, const ProcessStart& start) {
    if (start.state != ProcessStart::State::Running) {
        return start.state == ProcessStart::State::Ended;
    }
    return domain.startTime != 0 && start.startTime != domain.startTime;
}

// A start time that could not be read as the domain was made is taken from the first read that
// succeeds, so that the pid-reuse check guards the domain from then on. A file that cannot be read
// is said once, until a read succeeds again.
void ClusterSched::NoteProcessRead(VmDomain& domain, const ProcessStart& start) {
    if (start.state == ProcessStart::State::Running) {
        if (domain.startTime == 0) {
            domain.startTime = start.startTime;
        }
        domain.processUnread = false;
        return;
    }
    if (domain.processUnread) {
        return;
    }
    domain.processUnread = true;
    const std::string why =
        start.error != 0 ? "retCode=" + std::to_string(start.error) : std::string("its stat line did not parse");
    ORV_LOG_WARN("Keep vm whose qemu process cannot be read. uuid=" + domain.uuid +
                 ", pid=" + std::to_string(domain.tgid) + ", " + why + ".");
}

// Judged by each domain's own QEMU process, never by whether the last scan listed the VM: a VM that
// a start event placed after the scan began is not in it, and libvirt may be unreachable.
void ClusterSched::ReleaseGoneVms_() {
    std::set<std::string> gone;
    for (auto& [key, domain] : domainMap) {
        if (gone.count(domain.uuid) != 0 || domain.tgid <= 0) {
            continue;
        }
        const ProcessStart start = ProcHelper::ReadStartTime(domain.tgid);
        if (IsVmProcessGone(domain, start)) {
            gone.insert(domain.uuid);
            continue;
        }
        NoteProcessRead(domain, start);
    }
    for (const std::string& uuid : gone) {
        ReleaseGoneVm_(uuid);
    }
}

void ClusterSched::ReleaseGoneVm_(const std::string& uuid) {
    std::vector<VmDomain> domains = GetDomainsByUuid(uuid);
    if (domains.empty()) {
        return;
    }
    ORV_LOG_INFO("Release vm whose qemu process is gone. uuid=" + uuid);
    LibvirtHelper::DelVmProcessFromCache(uuid, domains.front().tgid);
    (void)DeReSched(domains);
}

uint32_t ClusterSched::PinVcpuToCpu(VmDomain& domain, const int32_t pid, const int32_t cpu) {
    const DynamicBitset mask = Bitset::GenDynamicBitSetByArea(CpuHelper::MAX_CPU_NUM, static_cast<uint16_t>(cpu), 1);
    return SetVcpuAffinity(domain, pid, mask);
}

bool ClusterSched::RepinGroup(const VmGroup& group) {
    VmDomain* owner = OwnerOf(group);
    const Cluster* cluster = owner == nullptr ? nullptr : FindCluster(owner->numaId, group.clusterId);
    if (cluster == nullptr) {
        return true;  // nobody left to pin
    }
    bool pinned = true;
    for (const int32_t pid : group.entityPids) {
        const auto entity = entityMap.find(pid);
        const int32_t cpu = entity == entityMap.end() ? -1 : SlotCpu(*cluster, entity->second.idx);
        if (cpu >= 0 && PinVcpuToCpu(*owner, pid, cpu) != 0) {
            pinned = false;
        }
    }
    return pinned;
}

void ClusterSched::RepinMarkedGroups_() {
    for (auto id = repinGroups.begin(); id != repinGroups.end();) {
        const auto group = groupMap.find(*id);
        const bool done = group == groupMap.end() || RepinGroup(group->second);
        id = done ? repinGroups.erase(id) : std::next(id);
    }
}

// A stored domain goes only when its UUID is missing from the running map and it has neither
// groups nor assigned threads left. Its groups are cleaned just before that test, so losing the
// last group here counts in the same pass. The result is always 0.
uint32_t ClusterSched::CleanDyingPid() {
    ORV_LOG_DEBUG("Start to clean entity which pid is dying.");
    const acquire::Uuid2PidMap running = ProcHelper::GetInstance().CopyUuid2PidMap();
    for (auto entry = domainMap.begin(); entry != domainMap.end();) {
        VmDomain& domain = entry->second;
        CleanDyingPidByGroup(domain);
        if (running.count(domain.uuid) == 0 && domain.groups.empty() && domain.assignedPids.empty()) {
            // erase returns the entry after the removed one, so this path must skip the increment
            // below.
            entry = domainMap.erase(entry);
            continue;
        }
        ++entry;
    }
    ORV_LOG_DEBUG("End to clean entity which pid is dying.");
    return 0;
}

// A thread counts as dying when the group lists it but the domain's vcpuPidMap no longer does; no
// process is probed. Its slots are cleared in the group's bitmap, and a group with no threads
// left, or none from the start, is removed from its layer, its domain and groupMap.
void ClusterSched::CleanDyingPidByGroup(VmDomain& domain) {
    const uint16_t granularity = GetGranularity();
    std::vector<std::string> emptied;
    for (const std::string& id : domain.groups) {
        const auto found = groupMap.find(id);
        if (found == groupMap.end()) {
            ORV_LOG_WARN("GroupId=" + id + " not exist in groupMap.");
            continue;
        }
        VmGroup& group = found->second;
        const auto node = numaClusterMap.find(domain.numaId);
        if (node == numaClusterMap.end()) {
            ORV_LOG_WARN("numaId=" + std::to_string(domain.numaId) + " not exist in numaClusterMap.");
            continue;
        }
        if (node->second.count(group.clusterId) == 0) {
            ORV_LOG_WARN("ClusterId=" + std::to_string(group.clusterId) + " not exist in clusterMap.");
            continue;
        }
        // Collected first and erased after the loop, because erasing from entityPids while walking
        // it would invalidate the loop's iterator.
        std::vector<int32_t> dying;
        for (const int32_t pid : group.entityPids) {
            if (domain.vcpuPidMap.count(pid) != 0) {
                continue;
            }
            const auto entity = entityMap.find(pid);
            if (entity == entityMap.end()) {
                continue;
            }
            // Must come before the entity is erased, since the slot index is held there.
            Bitset::DynamicBitsetClear(group.usedBitmap, static_cast<uint16_t>(entity->second.idx), granularity);
            entityMap.erase(entity);
            dying.push_back(pid);
        }
        for (const int32_t pid : dying) {
            group.entityPids.erase(pid);
        }
        if (group.entityPids.empty()) {
            emptied.push_back(id);
        }
    }
    // Done in a second loop because DelGroupFromDomain works on the domain whose groups the first
    // loop is walking.
    for (const std::string& id : emptied) {
        const VmGroup group = groupMap.at(id);
        Cluster* cluster = FindCluster(domain.numaId, group.clusterId);
        if (cluster != nullptr && cluster->layers.size() > group.layerId) {
            DelGroupFromClusterLayer(group, cluster->layers[group.layerId]);
        }
        DelGroupFromDomain(group, domain);
        groupMap.erase(id);
    }
}

// A group keeps its layer through compaction: both kinds of move pass the same layerId on to
// MoveGroup, so the layers can be handled one after another.
void ClusterSched::CompactionCluster(std::map<uint16_t, Cluster>& clusterMap) {
    for (uint8_t layerId = 0; layerId < overProvision; ++layerId) {
        CompactionClusterOneLayer(clusterMap, layerId);
    }
}

// Clusters are visited in key order and each pulls only from its direct successor. With clusters
// 0, 1 and 2, cluster 0 takes groups from 1, then 1 closes the gaps this left and takes groups
// from 2.
void ClusterSched::CompactionClusterOneLayer(std::map<uint16_t, Cluster>& clusterMap, const uint8_t& layerId) {
    for (auto entry = clusterMap.begin(); entry != clusterMap.end(); ++entry) {
        Cluster& cluster = entry->second;
        if (cluster.layers.size() <= layerId) {
            continue;
        }
        // Placed before the skip below so that VMs in full layers are queued too.
        GetVmNeedAssign(cluster, layerId);
        const ClusterLayer& layer = cluster.layers[layerId];
        // A full layer has no room; a wholly free one without skipped CPUs has nothing to slide
        // and is left for new VMs rather than filled from its neighbour.
        if (layer.freeCpuNum == 0 || layer.freeCpuNum == layer.cpuNum) {
            continue;
        }
        // Sliding first joins the free slots into a longer run for the neighbour's groups. With 8
        // slots and one group of 2 at start 2, the longest free run is 4; after the slide to 0 it
        // is 6, enough for a group of 6.
        CompactionGroupInCluster(cluster, layerId);
        const auto next = std::next(entry);
        if (next != clusterMap.end()) {
            CompactionGroupWithinCluster(cluster, next->second, layerId);
        }
    }
}

// Queues VMs whose emulator thread or an I/O thread is absent from assignedPids, which gives a
// first write that failed earlier another try.
void ClusterSched::GetVmNeedAssign(const Cluster& cluster, const uint8_t& layerId) {
    const std::set<std::string> ids = cluster.layers[layerId].groups;
    for (const std::string& id : ids) {
        const auto group = groupMap.find(id);
        const VmDomain* owner = group == groupMap.end() ? nullptr : OwnerOf(group->second);
        if (owner == nullptr) {
            continue;
        }
        const VmDomain& vm = *owner;
        if (vm.assignedPids.count(vm.tgid) == 0) {
            emulatorNeedAssignVms.insert(vm.uuid);
        }
        // One missing thread is enough, as AssignIoThreadsCpu_ goes over all of the VM's I/O
        // threads.
        for (const int32_t ioThreadId : vm.ioThreadIds) {
            if (vm.assignedPids.count(ioThreadId) == 0) {
                ioThreadNeedAssignVms.insert(vm.uuid);
                break;
            }
        }
    }
}

// Gives the lowest start at which nrCpus neighbouring slots are neither forbidden to the domain
// nor used in the layer, or a negative value if there is none. In a layer of 8 with slots 0, 1, 4
// and 5 used and none forbidden, a group of 2 gets start 2 and a group of 4 gets no fit.
int16_t ClusterSched::FirstFit(const VmGroup& group, const VmDomain& domain, const Cluster& cluster,
                               const ClusterLayer& layer) {
    DynamicBitset forbid = GetForbiddenMask(domain, cluster);
    // Masks of unequal length would hide taken slots: a move must never land on another group.
    if (forbid.size() != layer.usedBitmap.size()) {
        return -1;
    }
    Bitset::DynamicBitsetOr(forbid, layer.usedBitmap);
    return Bitset::FindFirstIdlePos(forbid, 0, static_cast<uint16_t>(group.nrCpus));
}

void ClusterSched::CompactionGroupInCluster(Cluster& cluster, const uint8_t& layerId) {
    ClusterLayer& layer = cluster.layers[layerId];
    // A copy, because MoveGroup takes the group out of the layer and puts it back while this loop
    // runs.
    const std::set<std::string> ids = layer.groups;
    for (const std::string& id : ids) {
        const auto group = groupMap.find(id);
        const VmDomain* owner = group == groupMap.end() ? nullptr : OwnerOf(group->second);
        if (owner == nullptr) {
            continue;
        }
        // The group is still booked in the layer, so a fit never overlaps its own slots.
        const int16_t fit = FirstFit(group->second, *owner, cluster, layer);
        // Moves go downwards only. A group of 4 at start 2 with just slots 0 and 1 free below it
        // stays put: its own slots 2 and 3 count as taken, and a fit at 6 would lie higher.
        if (fit < 0 || fit >= group->second.start) {
            continue;
        }
        ORV_LOG_WARN("Compact group in cluster from start " + std::to_string(group->second.start) + " to " +
                     std::to_string(fit) + ", clusterId=" + std::to_string(cluster.clusterId) + ", groupId=" + id);
        (void)MoveGroup(id, fit, layer, cluster, layerId);
    }
}

// The caller has checked that target has this layer; next may have fewer layers, which ends the
// call.
void ClusterSched::CompactionGroupWithinCluster(Cluster& target, Cluster& next, const uint8_t& layerId) {
    if (next.layers.size() <= layerId) {
        return;
    }
    ClusterLayer& source = next.layers[layerId];
    // A live reference, so a group pulled earlier in the loop already shows as used when the next
    // fit is sought.
    const ClusterLayer& dest = target.layers[layerId];
    const std::set<std::string> ids = source.groups;
    for (const std::string& id : ids) {
        const auto group = groupMap.find(id);
        if (group == groupMap.end()) {
            ORV_LOG_WARN("GroupId=" + id + " not exist in groupMap.");
            continue;
        }
        const VmDomain* owner = OwnerOf(group->second);
        if (owner == nullptr) {
            continue;
        }
        // A group's id names its cluster and layer, so a domain holds one group per layer of a
        // cluster: a group whose domain already has one in the target layer is not pulled, and
        // neither group's record nor slots are touched.
        const std::string pulledId = common::GroupId(group->second.domainId, target.clusterId, layerId);
        if (groupMap.count(pulledId) != 0 || owner->groups.count(pulledId) != 0) {
            continue;
        }
        const int16_t fit = FirstFit(group->second, *owner, target, dest);
        if (fit < 0) {
            continue;
        }
        ORV_LOG_INFO("Start to allocate group from cluster (id=" + std::to_string(next.clusterId) +
                     ") to neighbouring cluster (id=" + std::to_string(target.clusterId) + "), groupId=" + id);
        (void)MoveGroup(id, fit, source, target, layerId);
    }
}

bool ClusterSched::MoveGroup(const std::string& id, const int16_t newStart, ClusterLayer& from, Cluster& target,
                             const uint8_t layerId) {
    const VmGroup old = groupMap.at(id);
    VmGroup moved = old;
    if (GroupEntityMigrate(moved, newStart, target, layerId) != 0) {
        ORV_LOG_ERROR("compact failed");
        return false;
    }
    RelocateGroup(old, moved, from, target.layers[layerId]);
    repinGroups.erase(old.id);  // every thread of it has just been pinned
    if (const VmDomain* owner = OwnerOf(moved)) {
        emulatorNeedAssignVms.insert(owner->uuid);
        ioThreadNeedAssignVms.insert(owner->uuid);
    }
    return true;
}

// Takes the old record out before putting the new one in. For a slide inside one cluster both have
// the same id, as cluster and layer are unchanged, so erasing after the insert would delete the
// moved group.
void ClusterSched::RelocateGroup(const VmGroup& old, const VmGroup& moved, ClusterLayer& from, ClusterLayer& to) {
    DelGroupFromClusterLayer(old, from);
    groupMap.erase(old.id);
    groupMap[moved.id] = moved;
    if (VmDomain* owner = OwnerOf(moved)) {
        DelGroupFromDomain(old, *owner);
        AddGroupToDomain(moved, *owner);
    }
    AddGroupToClusterLayer(moved, to);
}

uint32_t ClusterSched::GroupEntityMigrate(VmGroup& group, const int16_t& newStart, const Cluster& target,
                                          const uint8_t& layerId) {
    std::vector<std::pair<int32_t, int32_t>> oldSlots;  // thread id, idx before this call
    size_t repinned = 0;                                // the first ones of oldSlots were pinned anew
    VmDomain* owner = OwnerOf(group);
    // The model stays where it was, so the threads already re-pinned go back to its CPUs: left on the
    // new ones they would share a CPU with whatever is placed there next. Should a write back fail
    // too, the mark has the next pass pin the whole group again.
    const auto undo = [&] {
        for (const auto& [pid, idx] : oldSlots) {
            entityMap.at(pid).idx = idx;
        }
        const Cluster* source = owner == nullptr ? nullptr : FindCluster(owner->numaId, group.clusterId);
        for (size_t i = 0; i < repinned && source != nullptr; ++i) {
            const int32_t cpu = SlotCpu(*source, oldSlots[i].second);
            if (cpu >= 0) {
                (void)PinVcpuToCpu(*owner, oldSlots[i].first, cpu);
            }
        }
        repinGroups.insert(group.id);
    };
    for (const int32_t pid : group.entityPids) {
        const auto entity = entityMap.find(pid);
        if (entity == entityMap.end()) {
            ORV_LOG_ERROR("Pid=" + std::to_string(pid) + " not exist in entity map.");
            undo();
            return 1;
        }
        oldSlots.emplace_back(pid, entity->second.idx);
        entity->second.idx = entity->second.idx + newStart - group.start;
        const int32_t cpu = SlotCpu(target, entity->second.idx);
        const uint32_t status = cpu >= 0 && owner != nullptr ? PinVcpuToCpu(*owner, pid, cpu) : 1;
        if (status != 0) {
            undo();
            return status;
        }
        ++repinned;
    }
    // The bitmap is rebuilt from the entities, not set for all nrCpus slots: a partly placed group
    // keeps its free slots for the vCPUs still to come.
    const uint16_t granularity = GetGranularity();
    group.usedBitmap = DynamicBitset(ClusterSlotCount(target.cpuSet));
    for (const int32_t pid : group.entityPids) {
        Bitset::DynamicBitsetSet(group.usedBitmap, static_cast<uint16_t>(entityMap.at(pid).idx), granularity);
    }
    group.id = common::GroupId(group.domainId, target.clusterId, layerId);
    group.clusterId = target.clusterId;
    group.layerId = layerId;
    group.start = newStart;
    return 0;
}

}  // namespace orv::sched
