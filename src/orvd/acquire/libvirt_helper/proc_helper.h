#ifndef ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_PROC_HELPER_H
#define ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_PROC_HELPER_H

#include <cstdint>
#include <filesystem>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv::sched::acquire {

// vCPU number (or libvirt IO-thread id) to host thread id.
using ThreadIdMap = std::unordered_map<uint16_t, int32_t>;
// VM UUID to the vCPU threads of its QEMU process.
using VmVcpuTidMap = std::unordered_map<std::string, ThreadIdMap>;
// VM UUID to its QEMU process id.
using Uuid2PidMap = std::unordered_map<std::string, int32_t>;

// Finds the QEMU process of each VM by its command line, and its vCPU and IO threads by their names.
class ProcHelper {
public:
    static ProcHelper& GetInstance();

    // Rebuilds both maps from /proc for exactly these UUIDs; returns a copy of the vCPU thread map.
    VmVcpuTidMap GetVmProcList(const std::vector<std::string>& uuids);
    // As above, and copies the process map of this very scan, so that no other scan can slip in between.
    VmVcpuTidMap GetVmProcList(const std::vector<std::string>& uuids, Uuid2PidMap& pids);
    // A copy of the process map of the most recent scan.
    Uuid2PidMap CopyUuid2PidMap();

    static uint32_t GetVcpuList(const int& pid, ThreadIdMap& vcpuTids);
    static void GetIOThreads(const int& pid, ThreadIdMap& ioThreadTids);
    void ResetProcInfo();
    uint32_t TraverseProcWithCond(const std::vector<std::string>& uuids);

    ProcHelper(const ProcHelper&) = delete;
    ProcHelper& operator=(const ProcHelper&) = delete;
    ~ProcHelper();

    std::shared_mutex procMutex_;
    Uuid2PidMap uuid2PidMap;
    VmVcpuTidMap vmVcpuTidMap;

    static const std::filesystem::path procPathPrefix;
    static const std::regex vCPUCommP;
    static const std::regex ioThreadCommP;

private:
    ProcHelper() = default;
    void RecordVcpuThreadsOfFoundProcesses();
};

}  // namespace orv::sched::acquire

#endif
