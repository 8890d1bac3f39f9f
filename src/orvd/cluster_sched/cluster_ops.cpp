#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/logger.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/cluster_sched/cluster_sched.h"

namespace orv::sched {

using acquire::LibvirtHelper;
using common::VcpuAffinityInfo;
using common::VmAffinity;
using common::VmAffinityMap;
using common::VmDomain;
using common::VmDomainAffinity;
using common::VmGroup;
using common::VmInfo;
using common::VmInfoMap;

namespace {

// Returned by ReSchedVm when no domain matches the scope, so that callers can tell this from the 1
// of a failed placement.
constexpr uint32_t NOTHING_SELECTED = 14;
const std::string ALL_SCOPE = "all";

// The scope of a request: exactly "all", or a domain's name or UUID (case-sensitive).
bool Selects(const std::string& scope, const VmDomain& domain) {
    return scope == ALL_SCOPE || domain.name == scope || domain.uuid == scope;
}

}  // namespace

uint32_t ClusterSched::AddDomainInfo(const VmInfo& info) {
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    ORV_LOG_INFO("Add domain info.");
    NumaUsedCpuMap used = GetNumaUsedCpuMap();
    VmDomain domain;
    if (UpdateDomainInfo_(info, used, domain) != 0) {
        return 1;
    }
    std::vector<VmDomain> domains{domain};
    return ReSched(domains) != 0 ? 1 : 0;
}

// Stops at the first failed Alloc; domains placed before it stay placed, but the emulator and I/O
// step is then left out. A failed Assign is not returned: it only leaves isAssigned false, and
// UpdateDomainInfosAndSched takes up such domains again.
uint32_t ClusterSched::ReSched(std::vector<VmDomain>& domains) {
    const CgroupLookupScope lookups;
    for (VmDomain& domain : domains) {
        // A failed Alloc gives back what it granted, so dropping this copy leaves no slot booked.
        const uint32_t status = Alloc(domain);
        if (status != 0) {
            return status;
        }
        domain.isAssigned = Assign(domain) == 0;
        StoreDomains({domain});
    }
    AssignEmulatorCpu_(domains);
    AssignIoThreadsCpu_(domains);
    return 0;
}

void ClusterSched::DelDomainInfo(const std::string& uuid) {
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    ORV_LOG_INFO("Delete domain info.");
    std::vector<VmDomain> domains = GetDomainsByUuid(uuid);
    (void)DeReSched(domains);
    ClusterCompaction_();
}

// Unassign must run before Free because it finds the pinned threads through the domain's groups.
// The map key joins UUID and NUMA id, so a VM spread over two nodes has two entries, erased one by
// one.
uint32_t ClusterSched::DeReSched(std::vector<VmDomain>& domains) {
    for (VmDomain& domain : domains) {
        Unassign(domain);
        Free(domain);
        domainMap.erase(common::DomainKey(domain.uuid, domain.numaId));
    }
    return 0;
}

uint32_t ClusterSched::UpdateDomainInfosAndSched() {
    VmInfoMap vms;
    // Asked before stateMutex_ is taken, so readers are not held up while libvirt answers.
    const uint32_t status = LibvirtHelper::GetInstance().GetVmInfoList(vms);
    if (status != 0) {
        ORV_LOG_ERROR("Acquire vm info list failed.");
        return status;
    }
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    const CgroupLookupScope lookups;
    UpdateDomainInfos_(vms);
    // The domains placed in this pass, VM by VM in the order each VM's first domain was placed.
    std::vector<std::vector<VmDomain>> placed;
    for (auto& [key, domain] : domainMap) {
        if (domain.isAssigned) {
            continue;
        }
        if (Alloc(domain) != 0) {
            ORV_LOG_WARN("Alloc failed. uuid=" + domain.uuid);
            continue;
        }
        if (Assign(domain) != 0) {
            ORV_LOG_WARN("Assign failed. uuid=" + domain.uuid);
            continue;
        }
        domain.isAssigned = true;
        // A structured binding cannot be captured in C++17 (clang refuses it): name the UUID.
        const std::string& uuid = domain.uuid;
        // Domains of one VM are gathered so that its emulator gets one mask over all of them;
        // separate writes to the same file would leave just the last node's CPUs.
        auto vm = std::find_if(placed.begin(), placed.end(),
                               [&uuid](const std::vector<VmDomain>& parts) { return parts.front().uuid == uuid; });
        if (vm == placed.end()) {
            // Growing the vector may move its elements, so the iterator is taken afresh
            // afterwards.
            placed.emplace_back();
            vm = std::prev(placed.end());
        }
        vm->push_back(domain);
    }
    for (std::vector<VmDomain>& parts : placed) {
        AssignEmulatorCpu_(parts);
        AssignIoThreadsCpu_(parts);
    }
    return 0;
}

void ClusterSched::ReSchedStartedVms() {
    VmInfoMap vms;
    if (LibvirtHelper::GetInstance().GetVmInfoList(vms) != 0) {
        ORV_LOG_WARN("Acquire vm info list failed.");
        return;
    }
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    UpdateDomainInfos_(vms);
    ReSchedStartedVms_();
}

// Goes over all stored domains, even those already assigned; Assign passes over threads that have
// an entity. The loop works on the map entries themselves, so nothing has to be stored back.
void ClusterSched::ReSchedStartedVms_() {
    const CgroupLookupScope lookups;
    for (auto& [key, domain] : domainMap) {
        if (Alloc(domain) != 0) {
            ORV_LOG_WARN("Alloc domain failed. uuid=" + domain.uuid);
            continue;
        }
        domain.isAssigned = Assign(domain) == 0;
        if (!domain.isAssigned) {
            ORV_LOG_WARN("Assign domain failed. uuid=" + domain.uuid);
        }
    }
}

void ClusterSched::ReSetSchedPolicy() {
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    const CgroupLookupScope lookups;
    VmInfoMap cache;
    LibvirtHelper::GetCache(cache);
    (void)RecoverVmVcpu_(cache);  // every VM is placed again right after: none is left as it was
    RestoreVmInfo_();
    ReSchedStartedVms_();
}

uint32_t ClusterSched::ReSchedVm(const std::string& scope) {
    std::lock_guard<std::mutex> op(opMutex_);
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    const CgroupLookupScope lookups;
    std::string last;
    bool matched = false;
    uint32_t result = 0;
    for (auto& [key, domain] : domainMap) {
        if (!Selects(scope, domain)) {
            continue;
        }
        last = domain.uuid;
        matched = true;
        // Without this the threads would keep their entities and Assign would skip them as already
        // placed.
        Unassign(domain);
        domain.isAssigned = false;
        Free(domain);
        if (Alloc(domain) != 0) {
            result = 1;
            continue;
        }
        domain.isAssigned = Assign(domain) == 0;
        if (!domain.isAssigned) {
            result = 1;
        }
        // Marks the emulator and I/O threads as unplaced. With scope "all", the compaction at the
        // end finds them through GetVmNeedAssign and queues the VMs that are not handled directly
        // below.
        domain.assignedPids.clear();
    }
    if (!matched) {
        ORV_LOG_ERROR("The virtual machine that needs to be reallocated does not exist.");
        return NOTHING_SELECTED;
    }
    // Only the VM matched last is handled here. The copies are fetched after the loop so that they
    // carry its new groups.
    std::vector<VmDomain> domains = GetDomainsByUuid(last);
    UnAssignIoThreadsCpu_(domains);
    UnAssignEmulatorCpu_(domains);
    AssignEmulatorCpu_(domains);
    AssignIoThreadsCpu_(domains);
    ClusterCompaction_();
    return result;
}

// Adds to out without clearing it. A VM with domains on nodes 0 and 1 gets one entry under its
// UUID with two parts, one for each node, filled on separate turns of the loop.
void ClusterSched::GetAffinityInfo(const std::string& scope, VmAffinityMap& out) {
    std::shared_lock<std::shared_mutex> state(stateMutex_);
    for (const auto& [key, domain] : domainMap) {
        if (!Selects(scope, domain)) {
            continue;
        }
        VmAffinity& vm = out[domain.uuid];
        vm.uuid = domain.uuid;
        vm.name = domain.name;
        vm.tgid = domain.tgid;
        vm.ioThreadIds = domain.ioThreadIds;
        VmDomainAffinity& part = vm.domainAffinityMap[domain.numaId];
        part.numaId = domain.numaId;
        part.groups.clear();
        for (const std::string& id : domain.groups) {
            const auto group = groupMap.find(id);
            if (group != groupMap.end()) {
                part.groups.push_back(group->second);
            }
        }
        GetVcpuAffinityInfoMap(domain, part.groups, part.vcpuAffinityInfoMap);
    }
}

// Rebuilds map from nothing, keyed by vCPU number. A vCPU whose entity or cluster is not found is
// still listed, with cpuIdx left at its initial value.
void ClusterSched::GetVcpuAffinityInfoMap(const VmDomain& domain, const std::vector<VmGroup>& groups,
                                          std::map<uint16_t, VcpuAffinityInfo>& map) {
    map.clear();
    for (const VmGroup& group : groups) {
        const common::Cluster* cluster = FindCluster(domain.numaId, group.clusterId);
        for (const int32_t pid : group.entityPids) {
            const auto vcpu = domain.vcpuPidMap.find(pid);
            if (vcpu == domain.vcpuPidMap.end()) {
                continue;  // not a vCPU thread of this domain: there is no vCPU number to list it under
            }
            VcpuAffinityInfo info;
            info.vcpu = vcpu->second;
            info.pid = pid;
            const auto entity = entityMap.find(pid);
            if (entity != entityMap.end() && cluster != nullptr) {
                info.cpuIdx = SlotCpu(*cluster, entity->second.idx);
            }
            map[info.vcpu] = info;
        }
    }
}

}  // namespace orv::sched
