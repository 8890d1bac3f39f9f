#include "orvd/acquire/libvirt_helper/proc_helper.h"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/logger.h"
#include "util/listed_substring_finder.h"
#include "util/string_util.h"

namespace orv::sched::acquire {

namespace fs = std::filesystem;
using orv::common::ListedSubstringFinder;
using orv::common::StringUtil;

const fs::path ProcHelper::procPathPrefix = "/proc";
const std::regex ProcHelper::vCPUCommP(R"(CPU\s+(\d+)\/KVM)", std::regex::ECMAScript);
const std::regex ProcHelper::ioThreadCommP(R"(IO iothread(\d+))", std::regex::ECMAScript);

namespace {

bool IsDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool IsReadable(const fs::path& path) {
    return access(path.c_str(), R_OK) == 0;
}

// A process directory worth reading: a directory (or a link to one) with a readable command line.
// The listing's own file type answers for plain directories, and a command line that passes the
// access test exists: two file-status calls per process fewer, the same entries skipped.
bool IsReadableProcessEntry(const fs::directory_entry& entry, const fs::path& cmdline) {
    std::error_code ec;
    return entry.is_directory(ec) && IsReadable(entry.path()) && IsReadable(cmdline);
}

// The name of a thread that ended after its file was opened fails to read (ESRCH), which the
// stream buffer throws; inserted into a stream the failure only sets failbit: the thread is gone.
std::string ReadWholeFile(std::ifstream& in) {
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory that vanished before it could be opened counts as missing.
bool OpenDirectory(const fs::path& dir, fs::directory_iterator& it) {
    if (!IsDirectory(dir)) {
        return false;
    }
    std::error_code ec;
    it = fs::directory_iterator(dir, ec);
    return !ec;
}

fs::path TaskDirOf(const int& pid) {
    return ProcHelper::procPathPrefix / std::to_string(pid) / "task";
}

// Processes and threads come and go while we walk; a walk that breaks off keeps what it found.
std::string WalkFailedText(const fs::path& dir, const std::error_code& ec) {
    return "Traverse dir failed. path=" + dir.string() + ", err: " + ec.message();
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
    std::unique_lock<std::shared_mutex> lock(procMutex_);
    ResetProcInfo();
    if (TraverseProcWithCond(uuids) == 0) {
        RecordVcpuThreadsOfFoundProcesses();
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

void ProcHelper::RecordVcpuThreadsOfFoundProcesses() {
    for (const auto& [uuid, pid] : uuid2PidMap) {
        ThreadIdMap vcpuTids;
        if (GetVcpuList(pid, vcpuTids) == 0) {
            vmVcpuTidMap[uuid] = std::move(vcpuTids);
        }
    }
}

uint32_t ProcHelper::TraverseProcWithCond(const std::vector<std::string>& uuids) {
    fs::directory_iterator it;
    if (!OpenDirectory(procPathPrefix, it)) {
        ORV_LOG_ERROR("Proc is not exists or is not a dir. path=" + procPathPrefix.string());
        return 1;
    }
    // Built once per walk: a command line is then read once, however many UUIDs are listed.
    const ListedSubstringFinder uuidFinder(uuids);
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const fs::path cmdline = entry / "cmdline";
        if (!IsReadableProcessEntry(*it, cmdline)) {
            continue;
        }
        std::ifstream in(cmdline);
        if (!in.is_open()) {
            ORV_LOG_WARN("Open pid cmdline file failed. dir=" + entry.string());
            continue;
        }
        // Arguments are NUL-separated, so a whole command line usually reads as one line.
        std::string line;
        while (std::getline(in, line)) {
            const size_t uuid = uuidFinder.FindFirstListedIn(line);
            if (uuid == ListedSubstringFinder::npos) {
                continue;
            }
            try {
                const int32_t pid = StringUtil::StringToPidt(entry.filename().c_str());
                uuid2PidMap[uuids[uuid]] = pid;
            } catch (const std::exception& e) {
                ORV_LOG_WARN(std::string("Pid str to pid_t failed. err: ") + e.what());
            }
        }
    }
    if (ec) {
        ORV_LOG_ERROR(WalkFailedText(procPathPrefix, ec));
    }
    return 0;
}

uint32_t ProcHelper::GetVcpuList(const int& pid, ThreadIdMap& vcpuTids) {
    const fs::path taskDir = TaskDirOf(pid);
    fs::directory_iterator it;
    if (!OpenDirectory(taskDir, it)) {
        ORV_LOG_ERROR("Pid task dir not exists or is not dir. pid=" + std::to_string(pid));
        return 1;
    }
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const fs::path comm = entry / "comm";
        if (!IsReadable(entry) || !IsReadable(comm)) {
            continue;
        }
        std::ifstream in(comm);
        if (!in.is_open()) {
            ORV_LOG_WARN("Open task comm file failed. task=" + entry.string() + ",pid=" + std::to_string(pid));
            continue;
        }
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, vCPUCommP)) {
                continue;
            }
            try {
                const int32_t tid = StringUtil::StringToPidt(entry.filename().c_str());
                const uint16_t vcpu = StringUtil::StringToUint16(match[1].str().c_str());
                vcpuTids[vcpu] = tid;
            } catch (const std::exception& e) {
                ORV_LOG_WARN(std::string("Tid or vcpu str to uint16 failed. err: ") + e.what());
            }
        }
    }
    if (ec) {
        ORV_LOG_ERROR(WalkFailedText(taskDir, ec));
    }
    return 0;
}

void ProcHelper::GetIOThreads(const int& pid, ThreadIdMap& ioThreadTids) {
    const fs::path taskDir = TaskDirOf(pid);
    fs::directory_iterator it;
    if (!OpenDirectory(taskDir, it)) {
        ORV_LOG_ERROR("Pid task dir not exists or is not dir. pid=" + std::to_string(pid));
        return;
    }
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const fs::path comm = entry / "comm";
        std::ifstream in(comm);
        if (!IsReadable(entry) || !IsReadable(comm)) {
            continue;
        }
        if (!in.is_open()) {
            ORV_LOG_WARN("Open task comm file failed, task=" + entry.string() + ", pid=" + std::to_string(pid));
            continue;
        }
        const std::string name = ReadWholeFile(in);
        std::smatch match;
        if (!std::regex_search(name, match, ioThreadCommP)) {
            continue;
        }
        try {
            const int32_t tid = StringUtil::StringToPidt(entry.filename().c_str());
            const uint16_t ioThreadId = StringUtil::StringToUint16(match[1].str().c_str());
            ioThreadTids[ioThreadId] = tid;
        } catch (const std::exception& e) {
            ORV_LOG_WARN(std::string("ioThreadId str transform failed. err: ") + e.what());
        }
    }
    if (ec) {
        ORV_LOG_ERROR(WalkFailedText(taskDir, ec));
    }
}

}  // namespace orv::sched::acquire
