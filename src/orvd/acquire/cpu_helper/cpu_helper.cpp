/*
 * Reads from sysfs which CPUs are online and which cluster and NUMA node they belong to. Two sizes
 * are computed during static initialisation, and Init reports whether both are usable.
 * GenCpuTopology then clears the old state, walks the CPU directories into a list and folds that
 * list into one entry per cluster, with a mask of the CPUs to skip. It holds the lock exclusively
 * throughout, while the getters share it. Until the first GenCpuTopology call the getters return
 * empty maps and zero.
 */
#include "orvd/acquire/cpu_helper/cpu_helper.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "util/dynamic_bitset.h"
#include "util/string_util.h"

namespace orv::sched::acquire {

namespace fs = std::filesystem;
using orv::common::Bitset;
using orv::common::DynamicBitset;
using orv::common::RET_FAILED;
using orv::common::RET_SUCCESS;
using orv::common::StringUtil;

// Built in this order during static initialisation: the two numbers need the paths and patterns.
const std::string CpuHelper::CPU_PATH_PREFIX = "/sys/devices/system/cpu";
const std::string CpuHelper::NODE_PREFIX = "/sys/devices/system/node";
// The digits are what keeps other entries out: "cpu12" gives 12, while "cpufreq" and "cpuidle" do
// not match.
const std::regex CpuHelper::CPU_PATH_P("cpu(\\d+)", std::regex::ECMAScript);
const std::regex CpuHelper::NODE_PATH_P("node(\\d+)", std::regex::ECMAScript);
const uint16_t CpuHelper::CLUSTER_CPU_NUM = CpuHelper::GetClusterCpuNum();
const uint16_t CpuHelper::MAX_CPU_NUM = CpuHelper::GetMaxCpuNum();

namespace {

// Has to stay a power of two, because DoGetMaxCpuNum rounds by masking off the low bits.
constexpr uint16_t CPU_NUM_ALIGN = 8;

std::string CpuDir(uint16_t cpuId) {
    return CpuHelper::CPU_PATH_PREFIX + "/cpu" + std::to_string(cpuId);
}

// CPU 3 and "cluster_id" give "/sys/devices/system/cpu/cpu3/topology/cluster_id".
std::string TopologyFile(uint16_t cpuId, const char* name) {
    return CpuDir(cpuId) + "/topology/" + name;
}

// First line of one sysfs value file of a CPU; emptyText names the value when the file holds nothing.
std::string ReadTopologyLine(uint16_t cpuId, const char* name, const char* emptyText) {
    std::string path = TopologyFile(cpuId, name);
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Failed to open file: " + path + ", cpuId=" + std::to_string(cpuId));
    }
    std::string line;
    // Fails when nothing can be read at all. A file with just a newline gives an empty line, which
    // is left to the caller's parser.
    if (!std::getline(file, line)) {
        throw std::runtime_error(emptyText + std::to_string(cpuId));
    }
    return line;
}

// The captured digits of the first search match of pattern in name, or false.
bool MatchNumber(const std::string& name, const std::regex& pattern, uint16_t& number) {
    // Without a match, number keeps the value it had.
    std::smatch match;
    if (!std::regex_search(name, match, pattern)) {
        return false;
    }
    number = StringUtil::StringToUint16(match[1].str().c_str());
    return true;
}

// The count comes from the cluster's own CPU list, not from CLUSTER_CPU_NUM, so a cluster of
// another size than CPU 0's keeps its real number. The skip mask is left for the caller to fill.
ClusterInfo NewClusterInfo(const CpuInfo& cpu) {
    ClusterInfo cluster;
    cluster.clusterId = cpu.clusterId;
    cluster.numaId = cpu.numaId;
    cluster.cpuNum = static_cast<uint16_t>(cpu.clusterCpuSet.size());
    cluster.cpuSet = cpu.clusterCpuSet;
    return cluster;
}

// Whether the cluster holds a skipped CPU; if so, mask becomes its cluster-local skip mask.
// The cluster's host-wide mask is built even without a skip list, so that a CPU
// number with no place in it is reported for every cluster alike.
bool MaskSkippedCpus(const std::set<uint16_t>& clusterCpus, const std::set<uint16_t>& skipCpus,
                     const DynamicBitset& skipMask, DynamicBitset& mask) {
    DynamicBitset clusterMask = Bitset::GenDynamicBitsetByCpuSet(CpuHelper::MAX_CPU_NUM, clusterCpus);
    // The empty test has to come first: without a skip list the caller leaves skipMask
    // default-constructed.
    if (skipCpus.empty() || !Bitset::IsDynamicBitsetCross(clusterMask, skipMask)) {
        return false;
    }
    // For a cluster of CPUs 4 to 7 and a skip list of 6 to 9, the intersection is 6 and 7. It is
    // still in host numbering, so the next step converts it.
    Bitset::DynamicBitsetAnd(clusterMask, skipMask);
    mask = Bitset::GenClusterBitSetByCpuSet(clusterMask, clusterCpus);
    return true;
}

}  // namespace

// Both values are constants, so a second call after a failure gives the same answer.
uint32_t CpuHelper::Init() {
    if (CLUSTER_CPU_NUM != 0 && MAX_CPU_NUM != 0) {
        return RET_SUCCESS;
    }
    ORV_LOG_ERROR("get CLUSTER_CPU_NUM or MAX_CPU_NUM error, CLUSTER_CPU_NUM=" + std::to_string(CLUSTER_CPU_NUM) +
                  ", MAX_CPU_NUM=" + std::to_string(MAX_CPU_NUM));
    return RET_FAILED;
}

ClusterInfoMap CpuHelper::GenCpuTopology() {
    std::unique_lock<std::shared_mutex> lock(topologyMutex_);
    // Without this a rebuild would keep old data: clusters already in the map are passed over
    // later, and the offline set only gains entries.
    ResetCpuInfo();
    std::vector<CpuInfo> cpuInfoList;
    TraverseCpu(cpuInfoList, offlineCpuSet);
    GetCpuTopologyByCpuInfoList(cpuInfoList, cpuTopology);
    return cpuTopology;
}

// The copy is made before the lock is released, so the caller can use it without locking.
ClusterInfoMap CpuHelper::GetCpuTopology() {
    std::shared_lock<std::shared_mutex> lock(topologyMutex_);
    return cpuTopology;
}

std::map<uint16_t, uint16_t> CpuHelper::GetCpu2NumaIdMap() {
    std::shared_lock<std::shared_mutex> lock(topologyMutex_);
    return cpu2NumaIdMap;
}

std::map<uint16_t, std::set<uint16_t>> CpuHelper::GetNuma2CpusetMap() {
    std::shared_lock<std::shared_mutex> lock(topologyMutex_);
    return numa2CpusetMap;
}

uint16_t CpuHelper::GetSmtCpuNr() {
    std::shared_lock<std::shared_mutex> lock(topologyMutex_);
    return smtCpuNr;
}

// Runs during static initialisation, where an escaping exception would end the program before
// main. It becomes 0, which Init reports later.
uint16_t CpuHelper::GetClusterCpuNum() {
    try {
        return static_cast<uint16_t>(GetClusterCpuSet(0).size());
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(e.what());
        return 0;
    }
}

// Catches what DoGetMaxCpuNum does not handle itself, such as a node directory that cannot be
// opened.
uint16_t CpuHelper::GetMaxCpuNum() {
    try {
        return DoGetMaxCpuNum();
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(e.what());
        return 0;
    }
}

uint16_t CpuHelper::DoGetMaxCpuNum() {
    // A set, so that a CPU listed by two nodes counts once.
    std::set<uint16_t> cpus;
    for (const fs::directory_entry& entry : fs::directory_iterator(NODE_PREFIX)) {
        uint16_t numaId = 0;
        if (!MatchNumber(entry.path().filename().string(), NODE_PATH_P, numaId)) {
            continue;
        }
        std::string path = NODE_PREFIX + "/node" + std::to_string(numaId) + "/cpulist";
        std::ifstream file(path);
        if (!file.is_open()) {
            ORV_LOG_WARN("Numa cpulist open failed, path=" + path + ", numaId=" + std::to_string(numaId));
            continue;
        }
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Caught per node, so a list that cannot be parsed costs that node's CPUs and not the
        // whole count.
        try {
            std::set<uint16_t> nodeCpus = StringUtil::ParseStringRange(text);
            cpus.insert(nodeCpus.begin(), nodeCpus.end());
        } catch (const std::exception& e) {
            ORV_LOG_ERROR(e.what());
        }
    }
    if (cpus.empty()) {
        return 0;
    }
    // Rounds up to the next multiple of 8: 10 CPUs give 17 with the low three bits cleared, so 16,
    // and 16 CPUs stay 16.
    return static_cast<uint16_t>((cpus.size() + CPU_NUM_ALIGN - 1) & ~static_cast<size_t>(CPU_NUM_ALIGN - 1));
}

// An offline CPU keeps its own directory but lacks the topology files that the reads below need,
// so it has to be sorted out before them.
bool CpuHelper::IsCpuOffline(const uint16_t& cpuId) {
    return !fs::exists(CpuDir(cpuId) + "/topology");
}

// The CPU's directory contains an entry named after its node, such as "node1". Throws if there is
// none, and TraverseCpu then leaves that CPU out.
uint16_t CpuHelper::GetNumaId(const uint16_t& cpuId) {
    for (const fs::directory_entry& entry : fs::directory_iterator(CpuDir(cpuId))) {
        uint16_t numaId = 0;
        if (MatchNumber(entry.path().filename().string(), NODE_PATH_P, numaId)) {
            return numaId;
        }
    }
    throw std::runtime_error("Get cpu numa id failed. cpuId=" + std::to_string(cpuId));
}

uint16_t CpuHelper::GetClusterId(const uint16_t& cpuId) {
    std::string line = ReadTopologyLine(cpuId, "cluster_id", "Cluster id parse failed. cpuId=");
    return StringUtil::StringToUint16(line.c_str());
}

// A line such as "0-3" stands for four CPUs; read for CPU 0, the size of this set becomes
// CLUSTER_CPU_NUM.
std::set<uint16_t> CpuHelper::GetClusterCpuSet(const uint16_t& cpuId) {
    return StringUtil::ParseStringRange(
        ReadTopologyLine(cpuId, "cluster_cpus_list", "Cluster cpuList parse failed. cpuId="));
}

// The list includes the CPU itself, so "0-1" gives 2 and a core without SMT gives 1.
uint16_t CpuHelper::GetThreadSiblings(const uint16_t& cpuId) {
    std::set<uint16_t> siblings = StringUtil::ParseStringRange(
        ReadTopologyLine(cpuId, "thread_siblings_list", "Thread siblings list parse failed, cpuId="));
    return static_cast<uint16_t>(siblings.size());
}

CpuInfo CpuHelper::GetCpuInfo(const uint16_t& cpuId) {
    CpuInfo info;
    info.cpuId = cpuId;
    info.numaId = GetNumaId(cpuId);
    info.clusterId = GetClusterId(cpuId);
    info.clusterCpuSet = GetClusterCpuSet(cpuId);
    return info;
}

void CpuHelper::TraverseCpu(std::vector<CpuInfo>& cpuInfoList, std::set<uint16_t>& offlineCpus) {
    for (const fs::directory_entry& entry : fs::directory_iterator(CPU_PATH_PREFIX)) {
        try {
            uint16_t cpuId = 0;
            if (!MatchNumber(entry.path().filename().string(), CPU_PATH_P, cpuId)) {
                continue;
            }
            if (IsCpuOffline(cpuId)) {
                offlineCpus.insert(cpuId);
                continue;
            }
            // Reads everything before the list or the maps are touched, so a CPU whose files fail
            // is absent from all of them alike.
            CpuInfo info = GetCpuInfo(cpuId);
            cpuInfoList.push_back(info);
            cpu2NumaIdMap[cpuId] = info.numaId;
            UpdateNumaCpusetMap(info.numaId, cpuId);
        } catch (const std::exception& e) {
            ORV_LOG_ERROR(e.what());
        }
    }
    // If this fails, smtCpuNr keeps the 0 set by ResetCpuInfo.
    try {
        smtCpuNr = GetThreadSiblings(0);
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(e.what());
    }
    ORV_LOG_INFO("CpuInfoList=" + StringUtil::ObjVecToStr(cpuInfoList, ", ") +
                 "; offlineCpuSet=" + StringUtil::SetToStr(offlineCpus, ", "));
}

// The first CPU of a node creates the node's entry. Relies on the exclusive lock held by
// GenCpuTopology.
void CpuHelper::UpdateNumaCpusetMap(const uint16_t& numaId, const uint16_t& cpuId) {
    numa2CpusetMap[numaId].insert(cpuId);
}

void CpuHelper::GetCpuTopologyByCpuInfoList(const std::vector<CpuInfo>& cpuInfoList, ClusterInfoMap& clusterInfoMap) {
    std::set<uint16_t> skipCpus = StringUtil::ParseStringRange(Args::skippedCPUSet);
    DynamicBitset skipMask;
    if (!skipCpus.empty()) {
        skipMask = Bitset::GenDynamicBitsetByCpuSet(MAX_CPU_NUM, skipCpus);
    }
    for (const CpuInfo& cpu : cpuInfoList) {
        // The first CPU seen of a cluster describes it, since its list names the cluster's CPUs;
        // later ones with the same id add nothing.
        if (clusterInfoMap.count(cpu.clusterId) != 0) {
            continue;
        }
        ClusterInfo cluster = NewClusterInfo(cpu);
        if (!MaskSkippedCpus(cluster.cpuSet, skipCpus, skipMask, cluster.skippedCpuMask)) {
            // A cluster without skipped CPUs still gets a mask made for CLUSTER_CPU_NUM, not a
            // default-constructed one.
            cluster.skippedCpuMask = DynamicBitset(CLUSTER_CPU_NUM);
        } else {
            ORV_LOG_INFO("skipped cluster cpuSet=" + StringUtil::SetToStr(cluster.cpuSet, ", ") +
                         ", skipped cluster cpuMask=" + Bitset::DynamicBitsetToStr(cluster.skippedCpuMask));
        }
        clusterInfoMap.emplace(cluster.clusterId, cluster);
    }
}

// Takes no lock: GenCpuTopology already holds it, and the same thread must not lock it twice.
void CpuHelper::ResetCpuInfo() {
    cpu2NumaIdMap.clear();
    cpuTopology.clear();
    numa2CpusetMap.clear();
    offlineCpuSet.clear();
    smtCpuNr = 0;
}

}  // namespace orv::sched::acquire
