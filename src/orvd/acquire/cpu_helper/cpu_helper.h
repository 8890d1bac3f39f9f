#ifndef ORV_ORVD_ACQUIRE_CPU_HELPER_CPU_HELPER_H
#define ORV_ORVD_ACQUIRE_CPU_HELPER_CPU_HELPER_H

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/topology_info.h"

namespace orv::sched::acquire {

// The host's CPU topology read from sysfs. The two load-time numbers are fixed
// before main; the rest is read once by GenCpuTopology and handed out as copies.
class CpuHelper {
public:
    static const std::string CPU_PATH_PREFIX;
    static const std::string NODE_PREFIX;
    static const std::regex CPU_PATH_P;
    static const std::regex NODE_PATH_P;
    // CPUs in the cluster of CPU 0; 0 when unreadable.
    static const uint16_t CLUSTER_CPU_NUM;
    // CPUs listed by all NUMA nodes, rounded up to a multiple of 8; 0 when unreadable.
    static const uint16_t MAX_CPU_NUM;

    static CpuHelper& GetInstance() {
        static CpuHelper instance;
        return instance;
    }

    // 0 when both load-time numbers are usable, 1 otherwise.
    static uint32_t Init();
    // Rebuilds the whole topology from sysfs; returns a copy of the cluster map.
    ClusterInfoMap GenCpuTopology();

    // The cluster map, keyed by cluster id.
    ClusterInfoMap GetCpuTopology();
    // NUMA node of every online CPU.
    std::map<uint16_t, uint16_t> GetCpu2NumaIdMap();
    // Online CPUs of every NUMA node.
    std::map<uint16_t, std::set<uint16_t>> GetNuma2CpusetMap();
    // SMT threads per core, from CPU 0's thread siblings.
    uint16_t GetSmtCpuNr();

    static uint16_t GetClusterCpuNum();
    static uint16_t GetMaxCpuNum();
    static uint16_t DoGetMaxCpuNum();
    static bool IsCpuOffline(const uint16_t& cpuId);
    static uint16_t GetNumaId(const uint16_t& cpuId);
    static uint16_t GetClusterId(const uint16_t& cpuId);
    static std::set<uint16_t> GetClusterCpuSet(const uint16_t& cpuId);
    static uint16_t GetThreadSiblings(const uint16_t& cpuId);
    static CpuInfo GetCpuInfo(const uint16_t& cpuId);
    static void GetCpuTopologyByCpuInfoList(const std::vector<CpuInfo>& cpuInfoList, ClusterInfoMap& clusterInfoMap);

    CpuHelper(const CpuHelper&) = delete;
    CpuHelper& operator=(const CpuHelper&) = delete;

private:
    CpuHelper() = default;
    ~CpuHelper() = default;

    void TraverseCpu(std::vector<CpuInfo>& cpuInfoList, std::set<uint16_t>& offlineCpus);
    void UpdateNumaCpusetMap(const uint16_t& numaId, const uint16_t& cpuId);
    void ResetCpuInfo();

    std::shared_mutex topologyMutex_;
    std::map<uint16_t, uint16_t> cpu2NumaIdMap;
    ClusterInfoMap cpuTopology;
    std::map<uint16_t, std::set<uint16_t>> numa2CpusetMap;
    std::set<uint16_t> offlineCpuSet;
    uint16_t smtCpuNr = 0;
};

}  // namespace orv::sched::acquire

#endif
