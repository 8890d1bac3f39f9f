#include "orvd/acquire/libvirt_helper/proc_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/logger.h"
#include "util/listed_substring_finder.h"
#include "util/string_util.h"

namespace orv::sched::acquire {

using orv::common::ListedSubstringFinder;
using orv::common::StringUtil;

const std::filesystem::path ProcHelper::procPathPrefix = "/proc";
const std::regex ProcHelper::vCPUCommP(R"(CPU\s+(\d+)\/KVM)", std::regex::ECMAScript);
const std::regex ProcHelper::ioThreadCommP(R"(IO iothread(\d+))", std::regex::ECMAScript);

namespace {

// The walks use plain system calls relative to the directory walked: a scan touches every thread
// of every VM, and resolving each full path again, or a stream's buffer per file, costs a pass more
// than the reads themselves.
class Directory {
public:
    explicit Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Directory() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // A directory that vanished before it could be opened, or is none, counts as missing.
    bool IsOpen() const { return dir_ != nullptr; }
    int Fd() const { return ::dirfd(dir_); }
    // The next entry other than "." and "..", or nullptr at the end or on an error (then in ec).
    const dirent* Next(std::error_code& ec) {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                if (errno != 0) {
                    ec.assign(errno, std::system_category());
                }
                return nullptr;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return entry;
            }
        }
    }

private:
    DIR* dir_;
};

bool IsReadableAt(int dirFd, const std::string& relative) {
    return ::faccessat(dirFd, relative.c_str(), R_OK, 0) == 0;
}

// A directory, or a link to one: the listing's own file type answers unless it is a link.
bool IsDirectoryAt(int dirFd, const dirent& entry) {
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat st {};
    return ::fstatat(dirFd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The whole file; false when it cannot be opened. A read that fails part way (a thread that
// ended after its file was opened fails with ESRCH) keeps what was read: the thread is gone.
bool ReadFileAt(int dirFd, const std::string& relative, std::string& text) {
    text.clear();
    const int fd = ::openat(dirFd, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return true;
}

// The lines of a text as a line-by-line read yields them: split at line feeds, no empty line
// after a final line feed, none at all for an empty text.
template <typename Visit>
void ForEachLine(const std::string& text, Visit visit) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const size_t stop = end == std::string::npos ? text.size() : end;
        visit(text.substr(begin, stop - begin));
        begin = stop + 1;
    }
}

std::string TaskDirOf(const int& pid) {
    return ProcHelper::procPathPrefix.string() + "/" + std::to_string(pid) + "/task";
}

std::string TaskEntryPath(const int& pid, const TaskName& task) {
    return TaskDirOf(pid) + "/" + task.tid;
}

// Processes and threads come and go while we walk; a walk that breaks off keeps what it found.
std::string WalkFailedText(const std::string& dir, const std::error_code& ec) {
    return "Traverse dir failed. path=" + dir + ", err: " + ec.message();
}

std::string TaskDirMissingText(const int& pid) {
    return "Pid task dir not exists or is not dir. pid=" + std::to_string(pid);
}

}  // namespace

ProcHelper& ProcHelper::GetInstance() {
    static ProcHelper instance;
    return instance;
}

ProcHelper::~ProcHelper() {
    vmVcpuTidMap.clear();
    uuid2PidMap.clear();
}

VmVcpuTidMap ProcHelper::GetVmProcList(const std::vector<std::string>& uuids) {
    Uuid2PidMap unused;
    return GetVmProcList(uuids, unused);
}

VmVcpuTidMap ProcHelper::GetVmProcList(const std::vector<std::string>& uuids, Uuid2PidMap& pids) {
    TaskListMap unused;
    return GetVmProcList(uuids, pids, unused);
}

VmVcpuTidMap ProcHelper::GetVmProcList(const std::vector<std::string>& uuids, Uuid2PidMap& pids, TaskListMap& tasks) {
    std::unique_lock<std::shared_mutex> lock(procMutex_);
    ResetProcInfo();
    tasks.clear();
    if (TraverseProcWithCond(uuids) == 0) {
        RecordVcpuThreadsOfFoundProcesses(tasks);
    }
    pids = uuid2PidMap;
    return vmVcpuTidMap;
}

Uuid2PidMap ProcHelper::CopyUuid2PidMap() {
    std::shared_lock<std::shared_mutex> lock(procMutex_);
    return uuid2PidMap;
}

void ProcHelper::ResetProcInfo() {
    vmVcpuTidMap.clear();
    uuid2PidMap.clear();
}

void ProcHelper::RecordVcpuThreadsOfFoundProcesses(TaskListMap& tasks) {
    for (const auto& [uuid, pid] : uuid2PidMap) {
        const TaskList& list = tasks[pid] = ReadTaskList(pid);
        ThreadIdMap vcpuTids;
        if (GetVcpuList(pid, list, vcpuTids) == 0) {
            vmVcpuTidMap[uuid] = std::move(vcpuTids);
        }
    }
}

uint32_t ProcHelper::TraverseProcWithCond(const std::vector<std::string>& uuids) {
    Directory proc(procPathPrefix.string());
    if (!proc.IsOpen()) {
        ORV_LOG_ERROR("Proc is not exists or is not a dir. path=" + procPathPrefix.string());
        return 1;
    }
    // Built once per walk: a command line is then read once, however many UUIDs are listed.
    const ListedSubstringFinder uuidFinder(uuids);
    std::error_code ec;
    std::string text;
    while (const dirent* entry = proc.Next(ec)) {
        const std::string name = entry->d_name;
        const std::string cmdline = name + "/cmdline";
        // A command line that passes the access test exists.
        if (!IsDirectoryAt(proc.Fd(), *entry) || !IsReadableAt(proc.Fd(), name) || !IsReadableAt(proc.Fd(), cmdline)) {
            continue;
        }
        if (!ReadFileAt(proc.Fd(), cmdline, text)) {
            ORV_LOG_WARN("Open pid cmdline file failed. dir=" + procPathPrefix.string() + "/" + name);
            continue;
        }
        // Arguments are NUL-separated, so a whole command line usually is one line.
        ForEachLine(text, [&](const std::string& line) {
            const size_t uuid = uuidFinder.FindFirstListedIn(line);
            if (uuid == ListedSubstringFinder::npos) {
                return;
            }
            try {
                const int32_t pid = StringUtil::StringToPidt(name.c_str());
                uuid2PidMap[uuids[uuid]] = pid;
            } catch (const std::exception& e) {
                ORV_LOG_WARN(std::string("Pid str to pid_t failed. err: ") + e.what());
            }
        });
    }
    if (ec) {
        ORV_LOG_ERROR(WalkFailedText(procPathPrefix.string(), ec));
    }
    return 0;
}

TaskList ProcHelper::ReadTaskList(const int& pid) {
    TaskList list;
    Directory dir(TaskDirOf(pid));
    if (!dir.IsOpen()) {
        return list;
    }
    list.found = true;
    while (const dirent* entry = dir.Next(list.walkError)) {
        TaskName task;
        task.tid = entry->d_name;
        if (!IsReadableAt(dir.Fd(), task.tid) || !IsReadableAt(dir.Fd(), task.tid + "/comm")) {
            continue;
        }
        task.opened = ReadFileAt(dir.Fd(), task.tid + "/comm", task.comm);
        list.tasks.push_back(std::move(task));
    }
    return list;
}

ProcessStart JudgeStatRead(const int error, const std::string_view text) {
    using State = ProcessStart::State;
    if (error == ENOENT || error == ESRCH) {
        return {State::Ended, 0, 0};  // no such process, or it ended between the open and the read
    }
    if (error != 0) {
        return {State::Unknown, 0, error};
    }
    const ProcessStart unparsed{State::Unknown, 0, 0};
    // A whole line ends in a newline: anything shorter was cut and may end inside a number.
    if (text.empty() || text.back() != '\n') {
        return unparsed;
    }
    // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ')'.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string_view::npos || nameEnd + 2 >= text.size() || text[nameEnd + 1] != ' ') {
        return unparsed;
    }
    const char state = text[nameEnd + 2];
    if (state == 'Z' || state == 'X' || state == 'x') {
        return {State::Ended, 0, 0};
    }
    // The state is field 3 of the line; the start time is field 22.
    size_t at = nameEnd + 2;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string_view::npos) {
            return unparsed;
        }
        ++at;
    }
    uint64_t startTime = 0;
    const char* const last = text.data() + text.size();
    const auto [end, failure] = std::from_chars(text.data() + at, last, startTime);
    // The line's newline stops the number before the end of the text.
    if (failure != std::errc() || (*end != ' ' && *end != '\n')) {
        return unparsed;
    }
    return {State::Running, startTime, 0};
}

ProcessStart ProcHelper::ReadStartTime(const int32_t& pid) {
    if (pid <= 0) {
        return {ProcessStart::State::Unknown, 0, EINVAL};
    }
    const std::string path = procPathPrefix.string() + "/" + std::to_string(pid) + "/stat";
    // One read: the kernel hands the whole line (well below the buffer) to the first one, and the
    // pass reads this file for every VM.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return JudgeStatRead(errno, {});
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    const int readError = errno;
    ::close(fd);
    if (n < 0) {
        return JudgeStatRead(readError, {});
    }
    return JudgeStatRead(0, std::string_view(buffer, static_cast<size_t>(n)));
}

uint32_t ProcHelper::GetVcpuList(const int& pid, ThreadIdMap& vcpuTids) {
    return GetVcpuList(pid, ReadTaskList(pid), vcpuTids);
}

uint32_t ProcHelper::GetVcpuList(const int& pid, const TaskList& tasks, ThreadIdMap& vcpuTids) {
    if (!tasks.found) {
        ORV_LOG_ERROR(TaskDirMissingText(pid));
        return 1;
    }
    for (const TaskName& task : tasks.tasks) {
        if (!task.opened) {
            ORV_LOG_WARN("Open task comm file failed. task=" + TaskEntryPath(pid, task) +
                         ",pid=" + std::to_string(pid));
            continue;
        }
        ForEachLine(task.comm, [&](const std::string& line) {
            std::smatch match;
            if (!std::regex_search(line, match, vCPUCommP)) {
                return;
            }
            try {
                const int32_t tid = StringUtil::StringToPidt(task.tid.c_str());
                const uint16_t vcpu = StringUtil::StringToUint16(match[1].str().c_str());
                vcpuTids[vcpu] = tid;
            } catch (const std::exception& e) {
                ORV_LOG_WARN(std::string("Tid or vcpu str to uint16 failed. err: ") + e.what());
            }
        });
    }
    if (tasks.walkError) {
        ORV_LOG_ERROR(WalkFailedText(TaskDirOf(pid), tasks.walkError));
    }
    return 0;
}

void ProcHelper::GetIOThreads(const int& pid, ThreadIdMap& ioThreadTids) {
    GetIOThreads(pid, ReadTaskList(pid), ioThreadTids);
}

void ProcHelper::GetIOThreads(const int& pid, const TaskList& tasks, ThreadIdMap& ioThreadTids) {
    if (!tasks.found) {
        ORV_LOG_ERROR(TaskDirMissingText(pid));
        return;
    }
    for (const TaskName& task : tasks.tasks) {
        if (!task.opened) {
            ORV_LOG_WARN("Open task comm file failed, task=" + TaskEntryPath(pid, task) +
                         ", pid=" + std::to_string(pid));
            continue;
        }
        std::smatch match;
        if (!std::regex_search(task.comm, match, ioThreadCommP)) {
            continue;
        }
        try {
            const int32_t tid = StringUtil::StringToPidt(task.tid.c_str());
            const uint16_t ioThreadId = StringUtil::StringToUint16(match[1].str().c_str());
            ioThreadTids[ioThreadId] = tid;
        } catch (const std::exception& e) {
            ORV_LOG_WARN(std::string("ioThreadId str transform failed. err: ") + e.what());
        }
    }
    if (tasks.walkError) {
        ORV_LOG_ERROR(WalkFailedText(TaskDirOf(pid), tasks.walkError));
    }
}

}  // namespace orv::sched::acquire
