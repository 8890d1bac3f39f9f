#ifndef ORV_ORVD_CLUSTER_SCHED_CLUSTER_SCHED_H
#define ORV_ORVD_CLUSTER_SCHED_CLUSTER_SCHED_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/topology_info.h"
#include "common/vm_affinity.h"
#include "common/vm_domain.h"
#include "common/vm_info.h"
#include "util/dynamic_bitset.h"

namespace orv::sched {

namespace acquire {
struct ProcessStart;
}

// Used slots per layer id and NUMA id; built once per pass.
using NumaUsedCpuMap = std::map<uint16_t, std::map<uint16_t, uint16_t>>;

// Which cpuset file of a VM's cgroup directory a write goes to.
enum class VmThreadType : uint32_t {
    VCPU = 0,            // vcpu<N>/cpuset.cpus
    VCPU_PREFERRED = 1,  // vcpu<N>/cpuset.preferred_cpus
    IOTHREAD = 2,        // iothread<N>/cpuset.cpus
    EMULATOR = 3,        // emulator/cpuset.cpus
};

// The process-wide model of NUMA nodes, clusters, layers, groups, entities and
// VM domains, and the placement of VM threads through cgroup cpusets.
// Operations take no lock unless they say so: their callers hold stateMutex_
// exclusively (opMutex_ first when they take both).
class ClusterSched {
public:
    static constexpr uint8_t MAX_OVER_PROVISION = 1;

    static ClusterSched& GetInstance();

    ClusterSched(const ClusterSched&) = delete;
    ClusterSched& operator=(const ClusterSched&) = delete;

    // Model (start-up build, reset, bookkeeping).
    uint32_t InitClusterInfo();
    static uint16_t GetGranularity();
    std::vector<common::VmDomain> GetDomainsByUuid(const std::string& uuid);
    common::VmEntity GenEntity(const int32_t pid, const int16_t idx);
    static void AddEntityToGroup(const common::VmEntity& entity, const uint16_t granularity, common::VmGroup& group);
    static void AddGroupToClusterLayer(const common::VmGroup& group, common::ClusterLayer& layer);
    static void DelGroupFromClusterLayer(const common::VmGroup& group, common::ClusterLayer& layer);
    static void AddGroupToDomain(const common::VmGroup& group, common::VmDomain& domain);
    static void DelGroupFromDomain(const common::VmGroup& group, common::VmDomain& domain);
    uint16_t GetNumaCpuCount(const uint16_t numaId);
    uint16_t GetNumaTotalCpus(const uint16_t numaId);
    void RestoreVmInfo_();

    // NUMA choice and allocation.
    NumaUsedCpuMap GetNumaUsedCpuMap();
    uint32_t SelectVmNuma(const common::VmInfo& info, NumaUsedCpuMap& used, uint16_t& numaId);
    uint32_t UpdateDomainInfo_(const common::VmInfo& info, NumaUsedCpuMap& used, common::VmDomain& domain);
    void UpdateDomainInfos_(const common::VmInfoMap& vms);
    void ForgetUsedSlots(const std::vector<common::VmDomain>& domains, NumaUsedCpuMap& used);
    uint32_t Alloc(common::VmDomain& domain);
    uint16_t AllocClusterGroupToDomain(common::VmDomain& domain, const uint16_t want);
    uint16_t AllocGroupFromCluster(const uint16_t want, const uint8_t layerId, common::VmDomain& domain,
                                   common::Cluster& cluster, common::DynamicBitset& forbid);
    void Free(common::VmDomain& domain);

    // While one lives on a thread, that thread's cgroup directory lookups share one listing of the
    // machine directory, listed again for a VM it does not hold or whose entry has gone: an
    // operation writing to every VM's directory lists it once, not once per write.
    class CgroupLookupScope {
    public:
        CgroupLookupScope();
        ~CgroupLookupScope();
        CgroupLookupScope(const CgroupLookupScope&) = delete;
        CgroupLookupScope& operator=(const CgroupLookupScope&) = delete;
    };

    // Placement through cgroup cpusets.
    static uint32_t GetVmCgroupPath(const std::string& uuid, std::filesystem::path& path);
    static uint32_t SetVmCpuset(const std::filesystem::path& dir, const VmThreadType& type,
                                const common::DynamicBitset& mask, const int& id);
    static uint32_t SetVcpuAffinity(common::VmDomain& domain, const int& tid, const common::DynamicBitset& mask);
    uint32_t AssignPidCpu(common::VmDomain& domain, const int& tid);
    uint32_t Assign(common::VmDomain& domain);
    common::DynamicBitset GetDomainCpuMask(const std::vector<common::VmDomain>& domains);
    static uint32_t SetEmulatorAffinity(const std::string& uuid, const common::DynamicBitset& mask);
    void AssignEmulatorCpu_(std::vector<common::VmDomain>& domains);
    static uint32_t SetIoThreadAffinity(const std::string& uuid, std::set<int32_t>& ids,
                                        const common::DynamicBitset& mask);
    void AssignIoThreadsCpu_(std::vector<common::VmDomain>& domains);
    static void UnAssignEmulatorCpu_(std::vector<common::VmDomain>& domains);
    static void UnAssignIoThreadsCpu_(std::vector<common::VmDomain>& domains);
    void UnAssignPidCpu(const common::VmDomain& domain);
    void Unassign(common::VmDomain& domain);
    // Returns how many of the VMs had no cgroup directory to write to.
    static size_t RecoverVmVcpu_(const common::VmInfoMap& vms);
    // Writes the libvirt pinning of every VM back; holds opMutex_ only.
    void RecoverVmVcpu(const common::VmInfoMap& vms);

    // Public operations: each takes opMutex_, then stateMutex_ exclusively, unless it says otherwise.
    // A VM has started: NUMA choice, allocation, pinning. 1 when no node fits or allocation failed.
    uint32_t AddDomainInfo(const common::VmInfo& info);
    // A VM has stopped: its slots are released and one compaction pass follows.
    void DelDomainInfo(const std::string& uuid);
    // The placement half of the five-second pass: scans before taking stateMutex_ (only that lock).
    uint32_t UpdateDomainInfosAndSched();
    // Places the VMs running at start-up; scans before taking the locks.
    void ReSchedStartedVms();
    // After a policy change: libvirt pinning back, model reset, every VM placed again.
    void ReSetSchedPolicy();
    // Frees and places again the domains the scope selects ("all", a name or a UUID); 14 when none.
    uint32_t ReSchedVm(const std::string& scope);
    // Copies of the selected VMs' placement into out; stateMutex_ shared only.
    void GetAffinityInfo(const std::string& scope, common::VmAffinityMap& out);

    // Steps of the operations above, run under their caller's locks.
    uint32_t ReSched(std::vector<common::VmDomain>& domains);
    uint32_t DeReSched(std::vector<common::VmDomain>& domains);
    void ReSchedStartedVms_();
    void GetVcpuAffinityInfoMap(const common::VmDomain& domain, const std::vector<common::VmGroup>& groups,
                                std::map<uint16_t, common::VcpuAffinityInfo>& map);

    // Compaction: one pass drops vanished vCPU threads, releases empty groups, forgets gone VMs,
    // slides groups down within their cluster and pulls groups of the next cluster of the node.
    void ClusterCompaction();  // takes opMutex_, then stateMutex_ exclusively
    void ClusterCompaction_();
    uint32_t CleanDyingPid();
    void CleanDyingPidByGroup(common::VmDomain& domain);
    void CompactionCluster(std::map<uint16_t, common::Cluster>& clusterMap);
    void CompactionClusterOneLayer(std::map<uint16_t, common::Cluster>& clusterMap, const uint8_t& layerId);
    void GetVmNeedAssign(const common::Cluster& cluster, const uint8_t& layerId);
    void CompactionGroupInCluster(common::Cluster& cluster, const uint8_t& layerId);
    void CompactionGroupWithinCluster(common::Cluster& target, common::Cluster& next, const uint8_t& layerId);
    uint32_t GroupEntityMigrate(common::VmGroup& group, const int16_t& newStart, const common::Cluster& target,
                                const uint8_t& layerId);

    // A VM may leave without a stop event this daemon follows: its QEMU crashed or was killed, it was
    // migrated away or saved, or it stopped while libvirt was down. Its QEMU process has then ended
    // (or its pid names a later process), and its domains are released as a stop releases them.
    // A stat file that cannot be read proves neither: the VM stays as it is until a pass can tell.
    static bool IsVmProcessGone(const common::VmDomain& domain);
    static bool IsVmProcessGone(const common::VmDomain& domain, const acquire::ProcessStart& start);
    static void NoteProcessRead(common::VmDomain& domain, const acquire::ProcessStart& start);
    void ReleaseGoneVms_();
    void ReleaseGoneVm_(const std::string& uuid);
    // Groups whose move failed half-way: each pass pins their threads to the CPUs the model gives
    // them until every write has succeeded.
    void RepinMarkedGroups_();

    // Slot k of a cluster is the k-th CPU of its cpuSet: on consecutive numbers that is the first
    // CPU + k, and a cluster whose CPUs are numbered apart (SMT siblings far apart, an offline CPU)
    // still has one slot per CPU and can be taken whole. Every cluster gets masks of its own size,
    // whatever the size of CPU 0's cluster.
    static uint16_t ClusterSlotCount(const std::set<uint16_t>& cpuSet);
    // The host CPU of a slot, or -1 for a slot the cluster does not have.
    static int32_t SlotCpu(const common::Cluster& cluster, int32_t slot);
    // Slots the domain may not use in the cluster: CPUs outside its cpuMask or outside the cluster.
    static common::DynamicBitset GetForbiddenMask(const common::VmDomain& domain, const common::Cluster& cluster);

protected:
    ClusterSched() = default;
    ~ClusterSched() = default;

    static common::ClusterLayer GenFreshLayer(const acquire::ClusterInfo& info);
    common::Cluster* FindCluster(const uint16_t numaId, const uint16_t clusterId);
    uint16_t GetHeldSlots(const common::VmDomain& domain);
    void ReleaseGroups(common::VmDomain& domain, const std::set<std::string>& ids);
    // The stored domain of a group, or nullptr.
    common::VmDomain* OwnerOf(const common::VmGroup& group);
    // Lowest slot of the layer where the group's nrCpus fit for its domain, or -1.
    int16_t FirstFit(const common::VmGroup& group, const common::VmDomain& domain, const common::Cluster& cluster,
                     const common::ClusterLayer& layer);
    // Re-pins the group's threads from newStart of target and moves its record there; false when a
    // thread could not be re-pinned (the model is left as it was).
    bool MoveGroup(const std::string& id, const int16_t newStart, common::ClusterLayer& from, common::Cluster& target,
                   const uint8_t layerId);
    // The one place where a group changes its slots or its id: its layers, groupMap and its
    // domain's groups change together.
    void RelocateGroup(const common::VmGroup& old, const common::VmGroup& moved, common::ClusterLayer& from,
                       common::ClusterLayer& to);
    // Replaces the stored entry of each domain of the list; a domain no longer stored stays gone.
    void StoreDomains(const std::vector<common::VmDomain>& domains);
    // Pins one vCPU thread to one host CPU.
    static uint32_t PinVcpuToCpu(common::VmDomain& domain, const int32_t pid, const int32_t cpu);
    // Pins every thread of the group to its slot's CPU; false when a write failed.
    bool RepinGroup(const common::VmGroup& group);

    std::shared_mutex stateMutex_;
    std::mutex opMutex_;
    std::map<uint16_t, std::map<uint16_t, common::Cluster>> numaClusterMap;
    std::unordered_map<std::string, common::VmDomain> domainMap;
    std::unordered_map<int32_t, common::VmEntity> entityMap;
    std::unordered_map<std::string, common::VmGroup> groupMap;
    uint16_t compactionCount = 0;
    uint8_t overProvision = 1;
    std::set<std::string> emulatorNeedAssignVms;
    std::set<std::string> ioThreadNeedAssignVms;
    std::set<std::string> repinGroups;  // ids of groups whose threads may not be where the model puts them
};

}  // namespace orv::sched

#endif
