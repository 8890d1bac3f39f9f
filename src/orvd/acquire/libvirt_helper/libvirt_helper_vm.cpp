#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/logger.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "util/mem_safe.h"
#include "util/string_util.h"

namespace orv::sched::acquire {

using orv::common::Bitset;
using orv::common::DynamicBitset;
using orv::common::LibvirtModule;
using orv::common::RET_FAILED;
using orv::common::RET_SUCCESS;
using orv::common::RET_TOLERATED;
using orv::common::RET_UNAVAILABLE;
using orv::common::StringUtil;
using orv::common::VirDomainInfo;
using orv::common::VirDomainIOThreadInfo;
using orv::common::VirVcpuInfo;
using orv::common::VmInfo;
using orv::common::VmInfoMap;

// The detached listener may still update the cache while the process exits, so it is never destroyed.
VmInfoMap& LibvirtHelper::vmInfoMapCache = *new VmInfoMap();
// Guards vmInfoMapCache. The add, delete, update and copy methods at the end each take it
// themselves, so none of them may be called with it already held.
std::mutex LibvirtHelper::dataMutex_;

namespace {

using VcpuPinning = std::map<uint16_t, DynamicBitset>;

// Bytes of every CPU map the system reads: one bit per host CPU.
uint16_t CpuMapLen() {
    // Rounds up to whole bytes: 256 CPUs give (256 + 7) / 8 = 32 bytes.
    return static_cast<uint16_t>((CpuHelper::MAX_CPU_NUM + 7) / 8);
}

// The largest map length MAX_CPU_NUM (a multiple of 8 below 65536) can ask for.
constexpr size_t MAX_CPU_MAP_LEN = 65536 / 8;

DynamicBitset CpuMapToBitset(const unsigned char* map, uint16_t len) {
    DynamicBitset bits;
    Bitset::CpuMaskToDynamicBitset(map, len, bits);
    return bits;
}

// An IO-thread record brings its own map length; bytes it does not have read as zero.
DynamicBitset IoThreadCpuMapToBitset(const VirDomainIOThreadInfo& record) {
    const uint16_t len = CpuMapLen();
    std::vector<unsigned char> map(len, 0);
    // A null map or a length of zero or below counts as no bytes, which also keeps a negative
    // length from becoming a huge size in the cast.
    const size_t have = record.cpumap == nullptr || record.cpumaplen <= 0 ? 0 : static_cast<size_t>(record.cpumaplen);
    // The shorter length wins. With a host length of 32, a record of 8 bytes fills the first 8 and
    // leaves 24 zero, while a record of 40 bytes loses its last 8.
    const size_t copied = have < len ? have : len;
    if (copied != 0) {
        (void)orv::common::memcpy_s(map.data(), map.size(), record.cpumap, copied);
    }
    return CpuMapToBitset(map.data(), len);
}

std::string NameAndUuid(const VmInfo& info) {
    // A domain name may hold line breaks or other control characters that would garble a log line,
    // so it is escaped before it is logged.
    return "name=" + StringUtil::EscapeControlChars(info.name) + ". uuid=" + info.uuid;
}

using Cpu2NumaMap = std::map<uint16_t, uint16_t>;
using Numa2CpusMap = std::map<uint16_t, std::set<uint16_t>>;

// CPUs with no entry in the map are left out without an error, so the result can be empty even
// when cpus is not.
std::set<uint16_t> NumasOfCpus(const std::set<uint16_t>& cpus, const Cpu2NumaMap& cpu2Numa) {
    std::set<uint16_t> numas;
    for (const uint16_t cpu : cpus) {
        const auto found = cpu2Numa.find(cpu);
        if (found != cpu2Numa.end()) {
            numas.insert(found->second);
        }
    }
    return numas;
}

// The same, on the bits of a pinning: no set of its CPUs is built for every vCPU of every scan.
std::set<uint16_t> NumasOfCpus(const DynamicBitset& cpus, const Cpu2NumaMap& cpu2Numa) {
    std::set<uint16_t> numas;
    for (size_t cpu = 0; cpu < cpus.size(); ++cpu) {
        if (!cpus[cpu]) {
            continue;
        }
        const auto found = cpu2Numa.find(static_cast<uint16_t>(cpu));
        if (found != cpu2Numa.end()) {
            numas.insert(found->second);
        }
    }
    return numas;
}

// True only if the CPUs are exactly those of the node that the lowest of them belongs to. With
// node 0 holding CPUs 0-3, the set 0-3 passes, but 0-1 and 0-4 do not. The empty test has to come
// first, because begin() of an empty set must not be dereferenced.
bool IsOneWholeNode(const std::set<uint16_t>& cpus, const Cpu2NumaMap& cpu2Numa, const Numa2CpusMap& numa2Cpus) {
    if (cpus.empty() || cpu2Numa.empty()) {
        return false;
    }
    const auto numa = cpu2Numa.find(*cpus.begin());
    if (numa == cpu2Numa.end()) {
        return false;
    }
    const auto nodeCpus = numa2Cpus.find(numa->second);
    return nodeCpus != numa2Cpus.end() && nodeCpus->second == cpus;
}

// The same on the bits: as many CPUs as the node has, each of them among the bits.
bool IsOneWholeNode(const DynamicBitset& cpus, size_t count, const Cpu2NumaMap& cpu2Numa,
                    const Numa2CpusMap& numa2Cpus) {
    if (count == 0 || cpu2Numa.empty()) {
        return false;
    }
    size_t first = 0;
    // This loop has no bound of its own: count must be the number of set bits in cpus, so that a
    // count above zero guarantees a hit before the end.
    while (!cpus[first]) {
        ++first;
    }
    const auto numa = cpu2Numa.find(static_cast<uint16_t>(first));
    if (numa == cpu2Numa.end()) {
        return false;
    }
    const auto nodeCpus = numa2Cpus.find(numa->second);
    // Equal sizes turn the one-way check below into full equality: if all CPUs of the node are
    // among the bits and the counts match, no bit outside the node can be set.
    if (nodeCpus == numa2Cpus.end() || nodeCpus->second.size() != count) {
        return false;
    }
    for (const uint16_t cpu : nodeCpus->second) {
        if (cpu >= cpus.size() || !cpus[cpu]) {
            return false;
        }
    }
    return true;
}

bool IsSameProcess(const VmInfo& known, const VmInfo& scanned) {
    return known.pid == scanned.pid;
}

}  // namespace

// A scan calls this once before its loop and passes the result down, so the maps are not fetched
// again for each domain.
LibvirtHelper::NodeMaps LibvirtHelper::NodeMaps::Take() {
    return {CpuHelper::GetInstance().GetCpu2NumaIdMap(), CpuHelper::GetInstance().GetNuma2CpusetMap()};
}

// Entries are added to vms and it is not cleared: whatever the caller put there also gets its pids
// refreshed and counts as seen.
uint32_t LibvirtHelper::GetVmInfoList(VmInfoMap& vms) {
    if (CheckWithReconnect() != RET_SUCCESS) {
        return RET_FAILED;
    }
    void** list = nullptr;
    int32_t count = 0;
    const uint32_t listed = GetDomainList(list, count);
    if (listed != RET_SUCCESS) {
        return listed;
    }
    VmInfoMap seen;
    const NodeMaps nodes = NodeMaps::Take();
    for (int32_t i = 0; i < count; ++i) {
        VmInfo info;
        const uint32_t ret = GetVmInfo(list[i], info, nodes);
        // This result means a libvirt function pointer is null, which would stop the remaining
        // domains as well. The loop ends, but the code below still frees the list.
        if (ret == RET_UNAVAILABLE) {
            break;
        }
        if (ret == RET_TOLERATED) {
            // A skipped domain is recorded only in seen: it stays known to the cache, yet is not
            // offered for scheduling and gets no pid or thread ids here.
            seen[info.uuid] = std::move(info);
            continue;
        }
        if (ret != RET_SUCCESS) {
            // A failed domain is added to neither map, so UpdateCache drops its cached record
            // unless the caller's vms already held that UUID.
            ORV_LOG_WARN("Get domain info failed. uuid=" + info.uuid);
            continue;
        }
        ORV_LOG_DEBUG("Get domain info success. uuid=" + info.uuid);
        const std::string uuid = info.uuid;
        vms[uuid] = std::move(info);
    }
    FreeDomains(list, static_cast<uint64_t>(count));
    // Runs before the copy into seen, so that a record new to the cache already carries its pid
    // and thread ids.
    FlushVmsPidInfo(vms);
    for (const auto& [uuid, info] : vms) {
        seen.emplace(uuid, info);
    }
    if (!seen.empty()) {
        ORV_LOG_INFO("Get " + std::to_string(seen.size()) + " vm. " + std::to_string(vms.size()) + " vms need sched.");
    }
    UpdateCache(seen);
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetVmInfo(void* dom, VmInfo& info) {
    return GetVmInfo(dom, info, NodeMaps::Take());
}

// Name and UUID are read first because the later error messages need them. The skip check comes
// last, so a record returned with RET_TOLERATED has its CPU maps filled like a successful one.
// After any other failure, info may be partly filled.
uint32_t LibvirtHelper::GetVmInfo(void* dom, VmInfo& info, const NodeMaps& nodes) {
    uint32_t ret = GetVmName(dom, info.name);
    if (ret != RET_SUCCESS) {
        ORV_LOG_ERROR("Get domain name failed.");
        return ret;
    }
    ret = GetVmUUID(dom, info.uuid);
    if (ret != RET_SUCCESS) {
        ORV_LOG_ERROR("Get domain uuid failed. name=" + StringUtil::EscapeControlChars(info.name));
        return ret;
    }
    VcpuPinning pinning;
    ret = GetVmVcpuMap(dom, info, pinning, nodes);
    if (ret != RET_SUCCESS) {
        ORV_LOG_ERROR("Get domain vcpu info failed. " + NameAndUuid(info));
        return ret;
    }
    ret = GetVmIoThreadCpuMap(dom, info);
    if (ret != RET_SUCCESS) {
        ORV_LOG_ERROR("Get domain io thread info failed. " + NameAndUuid(info));
        return ret;
    }
    ret = GetVmEmulatorCpuMap(dom, info);
    if (ret != RET_SUCCESS) {
        ORV_LOG_ERROR("Get domain emulator info failed. " + NameAndUuid(info));
        return ret;
    }
    if (IsReschedSkippedDomain(pinning, nodes)) {
        ORV_LOG_WARN("Skip domain, name=" + StringUtil::EscapeControlChars(info.name) + ", uuid=" + info.uuid);
        return RET_TOLERATED;
    }
    ORV_LOG_DEBUG("Get domain info end. " + NameAndUuid(info));
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetVmName(void* dom, std::string& name) {
    const auto getName = LibvirtModule::VirDomainGetName();
    if (getName == nullptr) {
        return RET_UNAVAILABLE;
    }
    const char* text = getName(dom);
    if (text == nullptr) {
        ORV_LOG_ERROR("Get vm name failed.");
        GetLastError();
        return RET_FAILED;
    }
    // The text belongs to the libvirt domain object and lives no longer than it does, so it is
    // copied.
    name = text;
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetVmUUID(void* dom, std::string& uuid) {
    const auto getUuid = LibvirtModule::VirDomainGetUUIDString();
    if (getUuid == nullptr) {
        return RET_UNAVAILABLE;
    }
    char buffer[orv::common::VIR_UUID_STRING_BUFLEN] = {};
    if (getUuid(dom, buffer) != 0) {
        ORV_LOG_ERROR("Get vm uuid failed.");
        GetLastError();
        return RET_FAILED;
    }
    uuid.assign(buffer, strnlen(buffer, sizeof(buffer)));
    return RET_SUCCESS;
}

// The id is carried whole: libvirt counts domains up from its start, and a cut id would
// name another machine's cgroup directory (or none) once more than 65535 have run.
uint32_t LibvirtHelper::GetVmID(void* dom, uint32_t& id) {
    const auto getId = LibvirtModule::VirDomainGetID();
    if (getId == nullptr) {
        return RET_UNAVAILABLE;
    }
    const unsigned int domainId = getId(dom);
    // libvirt reports both an error and a domain that is not running as -1 cast to unsigned. The
    // caller's id is then left untouched.
    if (domainId == static_cast<unsigned int>(-1)) {
        return RET_FAILED;
    }
    id = domainId;
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetDomainInfo(void* dom, VirDomainInfo& info) {
    const auto getInfo = LibvirtModule::VirDomainGetInfo();
    if (getInfo == nullptr) {
        return RET_UNAVAILABLE;
    }
    if (getInfo(dom, &info) == -1) {
        ORV_LOG_ERROR("Get domain info failed.");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetDomainList(void**& list, int32_t& count) const {
    const auto listAll = LibvirtModule::VirConnectListAllDomains();
    if (listAll == nullptr) {
        return RET_UNAVAILABLE;
    }
    {
        // The block limits the lease to the listing call, so it is given back before the result is
        // examined.
        const ConnLease lease = LeaseConn();
        count = listAll(lease.Get(), &list, 1);
    }
    // A host without domains is a success: count is 0 and list is a non-null array that still has
    // to be freed. On success the caller owns the array and its handles and passes them to
    // FreeDomains; on failure list is null.
    if (count >= 0 && list != nullptr) {
        return RET_SUCCESS;
    }
    ORV_LOG_ERROR("Get vmDomain infos failed by libvirt.");
    GetLastError();
    free(list);
    list = nullptr;
    return RET_FAILED;
}

void LibvirtHelper::FreeDomain(void* dom) {
    if (dom == nullptr) {
        ORV_LOG_ERROR("Domains ptr is already empty.");
        return;
    }
    const auto freeDomain = LibvirtModule::VirDomainFree();
    if (freeDomain != nullptr) {
        freeDomain(dom);
    }
}

void LibvirtHelper::FreeDomains(void** list, const uint64_t& count) {
    if (list == nullptr) {
        ORV_LOG_ERROR("Domains ptr is already empty.");
        return;
    }
    const auto freeDomain = LibvirtModule::VirDomainFree();
    // Without the free function the handles are passed over, but the array itself is still
    // released below.
    for (uint64_t i = 0; freeDomain != nullptr && i < count; ++i) {
        if (list[i] != nullptr) {
            freeDomain(list[i]);
            list[i] = nullptr;
        }
    }
    free(list);
}

uint32_t LibvirtHelper::GetVmVcpuInfo(void* dom, const int32_t& nrVcpu, VcpuPinning& pinning) {
    const auto getVcpus = LibvirtModule::VirDomainGetVcpus();
    const auto getPinInfo = LibvirtModule::VirDomainGetVcpuPinInfo();
    if (getVcpus == nullptr || getPinInfo == nullptr) {
        return RET_UNAVAILABLE;
    }
    const uint16_t len = CpuMapLen();
    // A negative count becomes zero here, since casting it directly would ask for an enormous
    // buffer.
    const size_t vcpus = nrVcpu > 0 ? static_cast<size_t>(nrVcpu) : 0;
    std::vector<VirVcpuInfo> records(vcpus, VirVcpuInfo{});
    // The current placement is read only because libvirt hands it out with the vCPU numbers.
    std::vector<unsigned char> maps(vcpus * len, 0);
    int n = getVcpus(dom, records.data(), nrVcpu, maps.data(), len);
    // A short answer is refused too: records that were not filled keep number 0 and would
    // overwrite the pinning of vCPU 0.
    if (n == -1 || n != nrVcpu) {
        ORV_LOG_WARN("Get vcpus failed, vcpuCount=" + std::to_string(n) + ", nrVcpu=" + std::to_string(nrVcpu));
        return RET_FAILED;
    }
    // Clears the placement bits left by the first call, so that they cannot mix with the pinning
    // read next.
    maps.assign(vcpus * len, 0);
    n = getPinInfo(dom, nrVcpu, maps.data(), len, 0);
    if (n == -1 || n != nrVcpu) {
        ORV_LOG_WARN("Get vcpus pin failed, vcpuCount=" + std::to_string(n) + ", nrVcpu=" + std::to_string(nrVcpu));
        return RET_FAILED;
    }
    for (size_t i = 0; i < vcpus; ++i) {
        // The maps lie one after another, len bytes each: with len 32, the map at index 2 starts
        // at byte 64.
        pinning[static_cast<uint16_t>(records[i].number)] = CpuMapToBitset(maps.data() + i * len, len);
    }
    return RET_SUCCESS;
}

// Fills info.vcpuMap and also hands the raw pinning back, which GetVmInfo needs for the skip
// check.
uint32_t LibvirtHelper::GetVmVcpuMap(void* dom, VmInfo& info, VcpuPinning& pinning, const NodeMaps& nodes) {
    VirDomainInfo domainInfo{};
    uint32_t ret = GetDomainInfo(dom, domainInfo);
    if (ret != RET_SUCCESS) {
        return ret;
    }
    ret = GetVmVcpuInfo(dom, domainInfo.nrVirtCpu, pinning);
    if (ret != RET_SUCCESS) {
        return ret;
    }
    for (const auto& [vcpu, bits] : pinning) {
        std::set<uint16_t> numas = NumasOfCpus(bits, nodes.cpu2Numa);
        // One vCPU whose CPUs belong to no known node fails the whole domain.
        if (numas.empty()) {
            ORV_LOG_ERROR("No numaId found for vcpu, vcpuId=" + std::to_string(vcpu));
            return RET_FAILED;
        }
        auto& vcpuInfo = info.vcpuMap[vcpu];
        vcpuInfo.numaIds = std::move(numas);
        vcpuInfo.cpuMap = bits;
    }
    return RET_SUCCESS;
}

std::set<uint16_t> LibvirtHelper::GetCpuInNumaRange(const std::set<uint16_t>& cpus) {
    return NumasOfCpus(cpus, CpuHelper::GetInstance().GetCpu2NumaIdMap());
}

bool LibvirtHelper::IsVcpuPinNuma(const std::set<uint16_t>& cpus) {
    return IsOneWholeNode(cpus, CpuHelper::GetInstance().GetCpu2NumaIdMap(),
                          CpuHelper::GetInstance().GetNuma2CpusetMap());
}

// Judged on the pinning the scan has just read: reading it from libvirt a second time, a few
// calls later, costs a pass as much again and tells nothing the first read did not.
bool LibvirtHelper::IsReschedSkippedDomain(const VcpuPinning& pinning, const NodeMaps& nodes) {
    // One vCPU is enough to skip the domain. With nodes 0-3 and 4-7, pinning to 0-3 is kept, while
    // 0-1 or 0-7 is skipped unless rangeAffinity is set. A single CPU is skipped in either mode,
    // even if it makes up a whole node. An empty pinning skips nothing.
    for (const auto& [vcpu, bits] : pinning) {
        const size_t count = bits.count();
        if (count == 1) {
            ORV_LOG_WARN("vcpu is bind by 1:1");
            return true;
        }
        if (!Args::rangeAffinity && !IsOneWholeNode(bits, count, nodes.cpu2Numa, nodes.numa2Cpus)) {
            return true;
        }
    }
    return false;
}

uint32_t LibvirtHelper::GetVmIoThreadCpuMap(void* dom, VmInfo& info) {
    const auto getIoThreads = LibvirtModule::VirDomainGetIOThreadInfo();
    const auto freeIoThread = LibvirtModule::VirDomainIOThreadInfoFree();
    if (getIoThreads == nullptr || freeIoThread == nullptr) {
        return RET_UNAVAILABLE;
    }
    VirDomainIOThreadInfo** records = nullptr;
    const int n = getIoThreads(dom, &records, 1);
    // Not a failure of the domain: the loop below does not run, and the VM goes on without
    // IO-thread entries.
    if (n < 0) {
        ORV_LOG_WARN("Get io thread cpumap failed.");
    }
    for (int i = 0; i < n && records != nullptr; ++i) {
        if (records[i] == nullptr) {
            continue;
        }
        // The map is converted before the record is freed, because cpumap points into memory that
        // goes away with the record.
        info.ioThreadMap[static_cast<uint16_t>(records[i]->iothreadId)].cpuMap = IoThreadCpuMapToBitset(*records[i]);
        freeIoThread(records[i]);
    }
    free(records);
    return RET_SUCCESS;
}

uint32_t LibvirtHelper::GetVmEmulatorCpuMap(void* dom, VmInfo& info) {
    const auto getEmulatorPin = LibvirtModule::VirDomainGetEmulatorPinInfo();
    if (getEmulatorPin == nullptr) {
        return RET_UNAVAILABLE;
    }
    const uint16_t len = CpuMapLen();
    // Sized for the largest possible map, so it can live on the stack; only the first len bytes
    // are used.
    std::array<unsigned char, MAX_CPU_MAP_LEN> buffer{};
    if (getEmulatorPin(dom, buffer.data(), len, 1) != 1) {
        ORV_LOG_WARN("Get emulator cpumap failed.");
        return RET_FAILED;
    }
    info.emulatorCpuMap = CpuMapToBitset(buffer.data(), len);
    return RET_SUCCESS;
}

void LibvirtHelper::FlushVmsPidInfo(VmInfoMap& vms) {
    std::vector<std::string> uuids;
    uuids.reserve(vms.size());
    for (const auto& [uuid, info] : vms) {
        uuids.push_back(uuid);
    }
    // The process map comes from this very walk: an event's one-VM walk cannot slip in between.
    Uuid2PidMap pids;
    TaskListMap tasks;
    // One walk of the process directory serves all the VMs, and its task lists are reused below to
    // find the IO threads.
    const VmVcpuTidMap vcpuTids = ProcHelper::GetInstance().GetVmProcList(uuids, pids, tasks);
    for (auto& [uuid, info] : vms) {
        FlushVmPidInfo(vcpuTids, pids, info, &tasks);
    }
}

void LibvirtHelper::FlushVmPidInfo(const VmVcpuTidMap& vcpuTids, const Uuid2PidMap& pids, VmInfo& info,
                                   const TaskListMap* tasks) {
    const auto pid = pids.find(info.uuid);
    if (pid == pids.end()) {
        // Without a process, the pid and thread ids in info stay as they were.
        ORV_LOG_ERROR("UUID " + info.uuid + " not found in uuid2PidMap");
        return;
    }
    info.pid = pid->second;
    const auto vmTids = vcpuTids.find(info.uuid);
    for (auto& [vcpu, vcpuInfo] : info.vcpuMap) {
        // Zero stands for a thread that was not found, and it replaces an id left from an earlier
        // pass.
        vcpuInfo.tid = 0;
        if (vmTids == vcpuTids.end()) {
            continue;
        }
        const auto tid = vmTids->second.find(vcpu);
        vcpuInfo.tid = tid == vmTids->second.end() ? 0 : tid->second;
    }
    ThreadIdMap ioThreadTids;
    // The scan's own walk of the task directory serves, where it has one.
    const TaskList* walked = nullptr;
    if (tasks != nullptr) {
        const auto found = tasks->find(info.pid);
        walked = found == tasks->end() ? nullptr : &found->second;
    }
    if (walked != nullptr) {
        ProcHelper::GetIOThreads(info.pid, *walked, ioThreadTids);
    } else {
        ProcHelper::GetIOThreads(info.pid, ioThreadTids);
    }
    // Only IO threads that libvirt reported get an id; others found in the task directory are
    // ignored.
    for (auto& [ioThreadId, ioThreadInfo] : info.ioThreadMap) {
        const auto tid = ioThreadTids.find(ioThreadId);
        ioThreadInfo.tid = tid == ioThreadTids.end() ? 0 : tid->second;
    }
}

void LibvirtHelper::AddVmInfoToCache(const VmInfo& info) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // Replaces a record already cached under this UUID, unlike UpdateCache, which keeps it.
    vmInfoMapCache[info.uuid] = info;
}

void LibvirtHelper::DelVmInfoToCache(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    vmInfoMapCache.erase(uuid);
}

void LibvirtHelper::DelVmProcessFromCache(const std::string& uuid, const int32_t& pid) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    const auto entry = vmInfoMapCache.find(uuid);
    if (entry != vmInfoMapCache.end() && entry->second.pid == pid) {
        vmInfoMapCache.erase(entry);
    }
}

void LibvirtHelper::UpdateCache(const VmInfoMap& seen) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // Known records stay as they are; only a new one is copied in, or one of a VM that was started
    // again under its UUID: the record of its ended process must not pass for the current one.
    for (const auto& [uuid, info] : seen) {
        const auto [entry, added] = vmInfoMapCache.try_emplace(uuid, info);
        if (!added && !IsSameProcess(entry->second, info)) {
            entry->second = info;
        }
    }
    for (auto it = vmInfoMapCache.begin(); it != vmInfoMapCache.end();) {
        it = seen.count(it->first) == 0 ? vmInfoMapCache.erase(it) : std::next(it);
    }
}

void LibvirtHelper::GetCache(VmInfoMap& out) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (&out != &vmInfoMapCache) {
        // Copies under the lock, so the caller can read the result afterwards without holding it.
        out = vmInfoMapCache;
    }
}

}  // namespace orv::sched::acquire
