#include <fstream>
#include <system_error>
#include <unordered_map>

#include "common/constants.h"
#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "orvd/security/orv_security_manager.h"

namespace orv::sched {

namespace fs = std::filesystem;
using acquire::CpuHelper;
using acquire::LibvirtHelper;
using common::Bitset;
using common::Cluster;
using common::DynamicBitset;
using common::VmDomain;
using common::VmGroup;
using common::VmInfoMap;
using security::OrvCapOperateType;
using security::OrvSecurityManager;

namespace {

// On Linux this capability lets a process pass file permission checks. SetVmCpuset raises it for
// the write alone rather than keeping it in effect.
const std::vector<uint32_t> CPUSET_WRITE_CAPS{CAP_DAC_OVERRIDE};
const std::string DYNAMIC_AFFINITY_POLICY = "dynamicAffinity";

// For vCPU 3 the file is vcpu3/cpuset.cpus below dir. The emulator has a single directory, so id
// is ignored there. A type outside the enum gives false and leaves file as it was.
bool CpusetFileOf(const fs::path& dir, const VmThreadType& type, const int& id, fs::path& file) {
    switch (type) {
        case VmThreadType::VCPU:
            file = dir / ("vcpu" + std::to_string(id)) / "cpuset.cpus";
            return true;
        case VmThreadType::VCPU_PREFERRED:
            file = dir / ("vcpu" + std::to_string(id)) / "cpuset.preferred_cpus";
            return true;
        case VmThreadType::IOTHREAD:
            file = dir / ("iothread" + std::to_string(id)) / "cpuset.cpus";
            return true;
        case VmThreadType::EMULATOR:
            file = dir / "emulator" / "cpuset.cpus";
            return true;
    }
    return false;
}

// The scope's name as the search for "<prefix>.*" in an entry name matches it: from the first
// occurrence of the prefix to the end of the name or its first line break. A plain search
// instead of a regular expression built and run for every entry of every lookup: a host of
// hundreds of VMs looks up a path for each cpuset write.
bool FindScopeName(const std::string& name, const std::string& prefix, std::string& scope) {
    const size_t at = name.find(prefix);
    if (at == std::string::npos) {
        return false;
    }
    // Searching from the end of the prefix means that the scope holds at least the whole prefix.
    const size_t end = name.find_first_of("\n\r", at + prefix.size());
    scope = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

// Scope names of one listing of the machine directory by the domain id they carry: for each id
// the first entry, in listing order, whose name the search for that id's prefix matches.
struct ScopeListing {
    // entry is the whole directory name, needed to check that it is still there; scope is the part
    // from the prefix on, from which the path is built.
    struct Found {
        std::string entry;
        std::string scope;
    };
    bool listed = false;
    bool rootIsDirectory = false;
    std::unordered_map<std::string, Found> scopeById;
};

// Lookups on a thread inside a CgroupLookupScope share one listing; outside, each lists anew.
thread_local int lookupScopeDepth = 0;
// Emptied when the outermost scope opens and when it closes. Being per thread, it needs no lock.
thread_local ScopeListing sharedListing;

// The backslash is doubled for C++, so the text holds the four characters \x2d, which is how
// systemd writes a hyphen inside a unit name.
const std::string SCOPE_ID_PREFIX = "machine-qemu\\x2d";
const std::string SCOPE_ID_END = "\\x2d";

// Every id whose "<prefix><id>\x2d" occurs in the name, each with the scope its own search finds.
void AddScopesOf(const std::string& name, ScopeListing& listing) {
    // Going on from at + 1 finds later occurrences of the prefix in the same name.
    for (size_t at = name.find(SCOPE_ID_PREFIX); at != std::string::npos; at = name.find(SCOPE_ID_PREFIX, at + 1)) {
        const size_t digits = at + SCOPE_ID_PREFIX.size();
        size_t end = digits;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
            ++end;
        }
        if (end == digits || name.compare(end, SCOPE_ID_END.size(), SCOPE_ID_END) != 0) {
            continue;
        }
        const std::string id = name.substr(digits, end - digits);
        // An id already known keeps its earlier entry, which makes the first one in listing order
        // win.
        if (listing.scopeById.count(id) != 0) {
            continue;
        }
        std::string scope;
        if (FindScopeName(name, SCOPE_ID_PREFIX + id + SCOPE_ID_END, scope)) {
            listing.scopeById.emplace(id, ScopeListing::Found{name, scope});
        }
    }
}

// Any error while checking or listing the machine directory (not only its absence) fails the
// lookups it serves: a listing cut short knows only the entries before the error.
void ListScopes(const fs::path& machineRoot, ScopeListing& listing) {
    listing.listed = true;
    listing.scopeById.clear();
    std::error_code error;
    // The overload with an error code reports failure through the result instead of throwing, so
    // an unreadable root is treated like a missing one.
    listing.rootIsDirectory = fs::is_directory(machineRoot, error);
    if (!listing.rootIsDirectory) {
        return;
    }
    for (fs::directory_iterator entry(machineRoot, error), end; !error && entry != end; entry.increment(error)) {
        AddScopesOf(entry->path().filename().string(), listing);
    }
}

// Looks at the entry itself; a symbolic link is not followed, so a link counts as present even if
// its target is gone.
bool EntryExists(const fs::path& entry) {
    std::error_code error;
    return fs::exists(fs::symlink_status(entry, error));
}

}  // namespace

// Asks libvirt for the VM's current domain id, then looks for the scope directory that carries it.
// path is set only on success. A nonzero result means that the VM, its id, the machine directory
// or the scope was not found.
uint32_t ClusterSched::GetVmCgroupPath(const std::string& uuid, fs::path& path) {
    void* dom = nullptr;
    const uint32_t lookup = LibvirtHelper::GetInstance().GetDomainConnByUUID(uuid, dom);
    if (lookup != 0 || dom == nullptr) {
        ORV_LOG_ERROR("Get domain connect by uuid failed. uuid=" + uuid);
        LibvirtHelper::FreeDomain(dom);
        // A lookup that reports success without a handle has found nothing all the same.
        return lookup != 0 ? lookup : 1;
    }
    uint32_t domainId = 0;
    const uint32_t idStatus = LibvirtHelper::GetVmID(dom, domainId);
    // Freed before the status is checked, so the error return does not leak the handle.
    LibvirtHelper::FreeDomain(dom);
    if (idStatus != 0) {
        ORV_LOG_ERROR("Get domain id by uuid failed. uuid=" + uuid);
        return idStatus;
    }
    const fs::path machineRoot(common::MACHINE_CGROUP_PATH);
    ScopeListing own;
    // Outside a lookup scope the listing is a local one and goes away with this call.
    ScopeListing& listing = lookupScopeDepth > 0 ? sharedListing : own;
    const std::string id = std::to_string(domainId);
    bool fresh = false;
    if (!listing.listed) {
        ListScopes(machineRoot, listing);
        fresh = true;
    }
    auto scope = listing.scopeById.find(id);
    // A listing taken earlier is trusted only while the entry it found is still there; a VM it
    // does not know, or whose entry has gone, is looked up in a new one.
    if (!fresh && (scope == listing.scopeById.end() || !EntryExists(machineRoot / scope->second.entry))) {
        // Relisting clears the map and with it the iterator, which is why the id has to be looked
        // up again.
        ListScopes(machineRoot, listing);
        scope = listing.scopeById.find(id);
    }
    if (!listing.rootIsDirectory) {
        ORV_LOG_ERROR("Machine cgroup path is not exist. uuid=" + uuid);
        return 1;
    }
    if (scope != listing.scopeById.end()) {
        // For id 7 this can be machine-qemu\x2d7\x2dweb.scope/libvirt below the machine directory;
        // the per-thread directories lie under it.
        path = machineRoot / scope->second.scope / "libvirt";
        return 0;
    }
    ORV_LOG_ERROR("Domain cgroup path is not exist. uuid=" + uuid);
    return 1;
}

// Scopes may nest: ReSchedVm opens one and then calls ClusterCompaction_, which opens another.
// Only the step from depth 0 to 1 starts with an empty listing, so the inner scope goes on using
// the outer one's.
ClusterSched::CgroupLookupScope::CgroupLookupScope() {
    if (lookupScopeDepth++ == 0) {
        sharedListing = ScopeListing();
    }
}

// Dropped with the outermost scope, so no listing is carried into a later operation. It has to end
// on the thread that opened it, because the depth is counted per thread.
ClusterSched::CgroupLookupScope::~CgroupLookupScope() {
    if (--lookupScopeDepth == 0) {
        sharedListing = ScopeListing();
    }
}

// Writes one cpuset file, with the extra capability raised from just before the open until the
// text has been handed over. An unknown type is turned down before any capability is touched.
uint32_t ClusterSched::SetVmCpuset(const fs::path& dir, const VmThreadType& type, const DynamicBitset& mask,
                                   const int& id) {
    fs::path file;
    if (!CpusetFileOf(dir, type, id, file)) {
        ORV_LOG_ERROR("Invalid vm thread type.");
        return 1;
    }
    // Must come before the open, where the kernel checks the file permissions. The exits below ask
    // for it to be dropped again.
    if (OrvSecurityManager::ModifyEffectiveCapabilities(CPUSET_WRITE_CAPS, OrvCapOperateType::CAP_ADD) != 0) {
        ORV_LOG_ERROR("Add capabilities failed.");
        return 1;
    }
    std::ofstream out(file);
    if (!out.is_open()) {
        ORV_LOG_ERROR("Open file failed.");
        OrvSecurityManager::ClearCapabilities(CPUSET_WRITE_CAPS);
        return 1;
    }
    out << Bitset::GetCpuSetFromDynamicBitset(mask);
    // The kernel judges a cpuset when the text reaches it, at the flush: close first, so that a
    // refused set is reported as the failure it is.
    out.close();
    if (out.fail()) {
        ORV_LOG_ERROR("Set vm cpuset failed. path=" + file.string());
        OrvSecurityManager::ClearCapabilities(CPUSET_WRITE_CAPS);
        return 1;
    }
    ORV_LOG_DEBUG("Set vm cpuset success. path=" + file.string());
    if (OrvSecurityManager::ModifyEffectiveCapabilities(CPUSET_WRITE_CAPS, OrvCapOperateType::CAP_DELETE) != 0) {
        ORV_LOG_ERROR("Delete capabilities failed.");
        return 1;
    }
    return 0;
}

// Under the dynamic affinity policy the thread may run on its whole NUMA node and the mask is only
// a preference; otherwise the mask is binding. For CPU 5 on a node with CPUs 0-31, the first case
// writes 0-31 to cpuset.cpus and 5 to cpuset.preferred_cpus, the second writes 5 to cpuset.cpus.
uint32_t ClusterSched::SetVcpuAffinity(VmDomain& domain, const int& tid, const DynamicBitset& mask) {
    fs::path dir;
    const uint32_t lookup = GetVmCgroupPath(domain.uuid, dir);
    if (lookup != 0) {
        return lookup;
    }
    const auto vcpu = domain.vcpuPidMap.find(tid);
    if (vcpu == domain.vcpuPidMap.end()) {
        return 1;  // not a vCPU thread of this domain: there is no file to write
    }
    const int vcpuId = vcpu->second;
    if (Args::GetSchedPolicy() != DYNAMIC_AFFINITY_POLICY) {
        return SetVmCpuset(dir, VmThreadType::VCPU, mask, vcpuId);
    }
    const auto numaCpus = CpuHelper::GetInstance().GetNuma2CpusetMap();
    const auto node = numaCpus.find(domain.numaId);
    // A node that is not in the map gives an empty set and so a mask without CPUs.
    const std::set<uint16_t> cpus = node == numaCpus.end() ? std::set<uint16_t>() : node->second;
    const DynamicBitset numaMask = Bitset::GenDynamicBitsetByCpuSet(CpuHelper::MAX_CPU_NUM, cpus);
    if (SetVmCpuset(dir, VmThreadType::VCPU, numaMask, vcpuId) != 0) {
        return 1;
    }
    return SetVmCpuset(dir, VmThreadType::VCPU_PREFERRED, mask, vcpuId);
}

// Gives one thread the first free slots in the domain's groups, tried in the order of their ids.
// It returns 1 if no group has room or if the cpuset write fails; a failed write ends the search
// at once and no further group is tried.
uint32_t ClusterSched::AssignPidCpu(VmDomain& domain, const int& tid) {
    const uint16_t granularity = GetGranularity();
    for (const std::string& id : domain.groups) {
        const auto found = groupMap.find(id);
        if (found == groupMap.end()) {
            continue;
        }
        VmGroup& group = found->second;
        const int16_t slot =
            Bitset::FindFirstIdlePos(group.usedBitmap, static_cast<uint16_t>(group.start), granularity);
        // The bitmap covers the whole cluster, so the search can run past the group. With start 4,
        // nrCpus 4 and slots 4 to 7 taken, it may return 8, which does not belong to this group.
        if (slot == -1 || slot >= group.start + group.nrCpus) {
            continue;
        }
        const Cluster* cluster = FindCluster(domain.numaId, group.clusterId);
        const int32_t cpu = cluster == nullptr ? -1 : SlotCpu(*cluster, slot);
        if (cpu < 0) {
            continue;
        }
        // The mask holds a single CPU, whatever the granularity; that value only governs how many
        // slots the thread takes up.
        const DynamicBitset mask =
            Bitset::GenDynamicBitSetByArea(CpuHelper::MAX_CPU_NUM, static_cast<uint16_t>(cpu), 1);
        if (SetVcpuAffinity(domain, tid, mask) != 0) {
            return 1;
        }
        // Booked after the write, so a thread whose write failed holds no slot and has no entity.
        AddEntityToGroup(GenEntity(tid, slot), granularity, group);
        return 0;
    }
    return 1;
}

// Threads that have an entity are skipped, so a repeated call after a partial failure goes over
// the missing ones only. One failure does not stop the loop, and threads pinned in this call stay
// pinned although it returns 1.
uint32_t ClusterSched::Assign(VmDomain& domain) {
    bool failed = false;
    for (const auto& [tid, vcpu] : domain.vcpuPidMap) {
        if (entityMap.count(tid) != 0) {
            ORV_LOG_DEBUG("Pid is already assign. pid=" + std::to_string(tid));
            continue;
        }
        const uint32_t status = AssignPidCpu(domain, tid);
        if (status != 0) {
            ORV_LOG_ERROR("Assign failed. pid=" + std::to_string(tid) + ", " + common::formatRetCode(status));
            failed = true;
        }
    }
    const std::string where = "uuid=" + domain.uuid + ", numaId=" + std::to_string(domain.numaId);
    if (failed) {
        ORV_LOG_ERROR("Assign failed. " + where);
        return 1;
    }
    ORV_LOG_INFO("Assign successfully, " + where);
    return 0;
}

// Joins the CPUs of all slots the groups have booked, whether or not a thread sits on them: a
// group with start 2 and nrCpus 2 adds the CPUs of slots 2 and 3. Groups or clusters that are not
// found add nothing, so the mask can come out empty.
DynamicBitset ClusterSched::GetDomainCpuMask(const std::vector<VmDomain>& domains) {
    DynamicBitset mask(CpuHelper::MAX_CPU_NUM);
    for (const VmDomain& domain : domains) {
        for (const std::string& id : domain.groups) {
            const auto group = groupMap.find(id);
            if (group == groupMap.end()) {
                continue;
            }
            const Cluster* cluster = FindCluster(domain.numaId, group->second.clusterId);
            if (cluster == nullptr) {
                continue;
            }
            for (int32_t slot = group->second.start; slot < group->second.start + group->second.nrCpus; ++slot) {
                const int32_t cpu = SlotCpu(*cluster, slot);
                // SlotCpu gives a negative value for a slot without a CPU, and the cast would turn
                // that into a huge index, so it is tested first.
                if (cpu >= 0 && static_cast<size_t>(cpu) < mask.size()) {
                    mask.set(static_cast<size_t>(cpu));
                }
            }
        }
    }
    return mask;
}

uint32_t ClusterSched::SetEmulatorAffinity(const std::string& uuid, const DynamicBitset& mask) {
    fs::path dir;
    const uint32_t lookup = GetVmCgroupPath(uuid, dir);
    if (lookup != 0) {
        return lookup;
    }
    // The 0 is a filler, as the emulator's path has no number in it.
    return SetVmCpuset(dir, VmThreadType::EMULATOR, mask, 0);
}

// Writes working copies back over the whole stored entry, so a copy must not be older than what is
// stored. A domain that is no longer in the map is not brought back.
void ClusterSched::StoreDomains(const std::vector<VmDomain>& domains) {
    for (const VmDomain& domain : domains) {
        const auto stored = domainMap.find(common::DomainKey(domain.uuid, domain.numaId));
        if (stored != domainMap.end()) {
            stored->second = domain;
        }
    }
}

// Expects domains of one VM, since UUID and tgid are read from the first and the mask spans all of
// them. On failure nothing is recorded, and a VM whose tgid is still missing is queued again by
// the next compaction.
void ClusterSched::AssignEmulatorCpu_(std::vector<VmDomain>& domains) {
    if (domains.empty()) {
        ORV_LOG_WARN("domains are empty");
        return;
    }
    const std::string uuid = domains.front().uuid;
    if (SetEmulatorAffinity(uuid, GetDomainCpuMask(domains)) != 0) {
        ORV_LOG_ERROR("Assign emulator cpu failed, vm_uuid=" + uuid);
        return;
    }
    ORV_LOG_INFO("Assign emulator cpu successfully, vm_uuid=" + uuid);
    const int32_t tgid = domains.front().tgid;
    for (VmDomain& domain : domains) {
        // Recorded in every domain of the VM because GetVmNeedAssign checks them one at a time.
        domain.assignedPids.insert(tgid);
    }
    StoreDomains(domains);
}

// ids is both input and output: it ends up holding the threads whose file was written. With ids 1
// and 2 and a failed write for 2, it becomes just 1 and the result is still 0. If the cgroup is
// not found, ids stays as it was.
uint32_t ClusterSched::SetIoThreadAffinity(const std::string& uuid, std::set<int32_t>& ids, const DynamicBitset& mask) {
    fs::path dir;
    const uint32_t lookup = GetVmCgroupPath(uuid, dir);
    if (lookup != 0) {
        return lookup;
    }
    std::set<int32_t> written;
    for (const int32_t id : ids) {
        if (SetVmCpuset(dir, VmThreadType::IOTHREAD, mask, id) != 0) {
            ORV_LOG_WARN("Set ioThread affinity error, ioThreadId=" + std::to_string(id));
            continue;
        }
        written.insert(id);
    }
    ids = written;
    return 0;
}

void ClusterSched::AssignIoThreadsCpu_(std::vector<VmDomain>& domains) {
    if (domains.empty() || domains.front().ioThreadIds.empty()) {
        return;
    }
    const std::string uuid = domains.front().uuid;
    // A copy, because the call below cuts it down to the threads that were written, while
    // ioThreadIds has to stay complete for later tries.
    std::set<int32_t> ids = domains.front().ioThreadIds;
    if (SetIoThreadAffinity(uuid, ids, GetDomainCpuMask(domains)) != 0) {
        ORV_LOG_ERROR("Assign ioThread cpu failed, vm_uuid=" + uuid);
        return;
    }
    ORV_LOG_INFO("Assign ioThread cpu successfully, vm_uuid=" + uuid);
    for (VmDomain& domain : domains) {
        domain.assignedPids.insert(ids.begin(), ids.end());
    }
    StoreDomains(domains);
}

// Changes the given copies only, neither the stored domains nor the cpuset file. ReSchedVm follows
// it with AssignEmulatorCpu_, which stores the copies again once its write has succeeded.
void ClusterSched::UnAssignEmulatorCpu_(std::vector<VmDomain>& domains) {
    if (domains.empty()) {
        return;
    }
    const int32_t tgid = domains.front().tgid;
    for (VmDomain& domain : domains) {
        domain.assignedPids.erase(tgid);
    }
}

void ClusterSched::UnAssignIoThreadsCpu_(std::vector<VmDomain>& domains) {
    if (domains.empty() || domains.front().ioThreadIds.empty()) {
        return;
    }
    // Read from the first domain and removed from all, matching the way AssignIoThreadsCpu_ enters
    // them.
    const std::set<int32_t> ids = domains.front().ioThreadIds;
    for (VmDomain& domain : domains) {
        for (const int32_t id : ids) {
            domain.assignedPids.erase(id);
        }
    }
}

// Takes the threads off the groups' slots and drops their entities. The groups stay in groupMap
// with their ranges until Free, and the cpuset files keep their content until the next write.
void ClusterSched::UnAssignPidCpu(const VmDomain& domain) {
    const uint16_t granularity = GetGranularity();
    for (const std::string& id : domain.groups) {
        const auto found = groupMap.find(id);
        if (found == groupMap.end()) {
            continue;
        }
        VmGroup& group = found->second;
        for (const int32_t pid : group.entityPids) {
            const auto entity = entityMap.find(pid);
            if (entity == entityMap.end()) {
                continue;
            }
            Bitset::DynamicBitsetClear(group.usedBitmap, static_cast<uint16_t>(entity->second.idx), granularity);
            entityMap.erase(entity);
        }
        // Cleared after the loop because the loop walks this very set.
        group.entityPids.clear();
    }
}

void ClusterSched::Unassign(VmDomain& domain) {
    UnAssignPidCpu(domain);
}

size_t ClusterSched::RecoverVmVcpu_(const VmInfoMap& vms) {
    ORV_LOG_INFO("Start recover vm affinity setting.");
    const CgroupLookupScope lookups;
    const DynamicBitset noPreferredCpu(CpuHelper::MAX_CPU_NUM);
    size_t notFound = 0;
    for (const auto& [uuid, vm] : vms) {
        ORV_LOG_DEBUG("Recover vm; uuid=" + uuid + ", vcpu=" + std::to_string(vm.vcpuMap.size()) +
                      ", ioThreadMap=" + std::to_string(vm.ioThreadMap.size()));
        fs::path dir;
        if (GetVmCgroupPath(vm.uuid, dir) != 0) {
            ORV_LOG_WARN("Get vm cgroup path failed.");
            ++notFound;
            continue;
        }
        // Each write reports its own failure; the restore goes on with the next file.
        for (const auto& [vcpu, vcpuInfo] : vm.vcpuMap) {
            (void)SetVmCpuset(dir, VmThreadType::VCPU, vcpuInfo.cpuMap, vcpu);
            (void)SetVmCpuset(dir, VmThreadType::VCPU_PREFERRED, noPreferredCpu, vcpu);
        }
        for (const auto& [ioThreadId, ioThread] : vm.ioThreadMap) {
            (void)SetVmCpuset(dir, VmThreadType::IOTHREAD, ioThread.cpuMap, ioThreadId);
        }
        (void)SetVmCpuset(dir, VmThreadType::EMULATOR, vm.emulatorCpuMap, 0);
    }
    ORV_LOG_INFO("Success to recover vm affinity setting.");
    return notFound;
}

void ClusterSched::RecoverVmVcpu(const VmInfoMap& vms) {
    std::lock_guard<std::mutex> lock(opMutex_);
    // Said here, at the stop and in the control tool's restore, and not on a policy switch, which
    // places the VMs again at once. With libvirt down no directory is found; a VM that has ended
    // since it was listed has none either.
    const size_t notFound = RecoverVmVcpu_(vms);
    if (notFound != 0) {
        ORV_LOG_WARN("Recover found no cgroup directory for " + std::to_string(notFound) +
                     " vm(s): libvirt's pinning was not written back to them.");
    }
}

}  // namespace orv::sched
