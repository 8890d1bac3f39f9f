#ifndef ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_PROC_HELPER_H
#define ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_PROC_HELPER_H

#include <cstdint>
#include <filesystem>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace orv::sched::acquire {

// vCPU number (or libvirt IO-thread id) to host thread id.
using ThreadIdMap = std::unordered_map<uint16_t, int32_t>;
// VM UUID to the vCPU threads of its QEMU process.
using VmVcpuTidMap = std::unordered_map<std::string, ThreadIdMap>;
// VM UUID to its QEMU process id.
using Uuid2PidMap = std::unordered_map<std::string, int32_t>;

// One walk of a process's task directory: the threads that passed the access tests, with their
// names as read. A scan reads it once and finds both the vCPU and the IO threads in it.
struct TaskName {
    std::string tid;      // the entry's file name
    bool opened = false;  // the name file could be opened
    std::string comm;     // its whole text
};
struct TaskList {
    bool found = false;  // the task directory existed and was opened
    std::vector<TaskName> tasks;
    std::error_code walkError;  // the walk broke off with this error
};
// Process id to the walk of its task directory.
using TaskListMap = std::unordered_map<int32_t, TaskList>;

// What the stat file of a pid tells of its process. Only a process that is really gone is Ended:
// no such file, or a zombie or dead state. Any other failure (no descriptor or memory left, an
// interrupted or short read, a line that does not parse) is Unknown and proves nothing.
struct ProcessStart {
    enum class State { Running, Ended, Unknown };
    State state = State::Unknown;
    uint64_t startTime = 0;  // Running: clock ticks after boot
    int error = 0;           // Unknown: errno of the failed open or read; 0 when the line did not parse
};
// The verdict on one read of a stat file: error is the errno of a failed open or read, else 0 and
// text is what the read gave.
ProcessStart JudgeStatRead(int error, std::string_view text);

// Finds the QEMU process of each VM by its command line, and its vCPU and IO threads by their names.
class ProcHelper {
public:
    static ProcHelper& GetInstance();

    // Rebuilds both maps from /proc for exactly these UUIDs; returns a copy of the vCPU thread map.
    VmVcpuTidMap GetVmProcList(const std::vector<std::string>& uuids);
    // As above, and copies the process map of this very scan, so that no other scan can slip in between.
    VmVcpuTidMap GetVmProcList(const std::vector<std::string>& uuids, Uuid2PidMap& pids);
    // As above, and hands out the task-directory walks of the found processes, so that their IO
    // threads can be found without walking the directories again.
    VmVcpuTidMap GetVmProcList(const std::vector<std::string>& uuids, Uuid2PidMap& pids, TaskListMap& tasks);
    // A copy of the process map of the most recent scan.
    Uuid2PidMap CopyUuid2PidMap();

    static uint32_t GetVcpuList(const int& pid, ThreadIdMap& vcpuTids);
    static void GetIOThreads(const int& pid, ThreadIdMap& ioThreadTids);
    // The same, on a walk already made.
    static uint32_t GetVcpuList(const int& pid, const TaskList& tasks, ThreadIdMap& vcpuTids);
    static void GetIOThreads(const int& pid, const TaskList& tasks, ThreadIdMap& ioThreadTids);
    static TaskList ReadTaskList(const int& pid);
    // The start time of a running process (from its stat file, by one read): what tells a VM's QEMU
    // from a later process that was given the same pid. Ended also for a zombie: the process has
    // ended and only its parent has not reaped it yet.
    static ProcessStart ReadStartTime(const int32_t& pid);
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
    void RecordVcpuThreadsOfFoundProcesses(TaskListMap& tasks);
};

}  // namespace orv::sched::acquire

#endif
