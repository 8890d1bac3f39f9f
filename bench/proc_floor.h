#ifndef ORV_BENCH_PROC_FLOOR_H
#define ORV_BENCH_PROC_FLOOR_H

// The least system work that finding the VMs' threads in /proc needs: every process's command
// line read once, and the thread names of the processes that name a VM. Plain system calls and
// reused buffers, no checks beyond what the reads need: the floor the scan is measured against.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::bench {

inline size_t ReadSmallFile(const char* path, std::string& buffer) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t size = 0;
    ssize_t n;
    while ((n = read(fd, buffer.data() + size, buffer.size() - size)) > 0) {
        size += static_cast<size_t>(n);
        if (size == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
    }
    close(fd);
    return size;
}

// A UUID-shaped word after "-uuid" is what the floor looks up; it has nothing else to match.
inline std::string_view UuidAfterOption(std::string_view cmdline) {
    constexpr std::string_view option("-uuid\0", 6);
    const size_t at = cmdline.find(option);
    if (at == std::string_view::npos || at + option.size() + 36 > cmdline.size()) {
        return {};
    }
    return cmdline.substr(at + option.size(), 36);
}

// Thread ids of the threads whose names start with "CPU ", by process id, for the listed UUIDs.
inline size_t FloorScan(const std::unordered_map<std::string_view, int>& uuids,
                        std::unordered_map<int, std::vector<int>>& vcpuTids) {
    static std::string buffer(8192, '\0');
    vcpuTids.clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    std::vector<int> found;
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        const size_t size = ReadSmallFile(path.c_str(), buffer);
        if (uuids.count(UuidAfterOption(std::string_view(buffer.data(), size))) != 0) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    for (const int pid : found) {
        const std::string task = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(task.c_str());
        if (dir == nullptr) {
            continue;
        }
        auto& tids = vcpuTids[pid];
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string comm = task + "/" + entry->d_name + "/comm";
            if (ReadSmallFile(comm.c_str(), buffer) > 4 && buffer.compare(0, 4, "CPU ") == 0) {
                tids.push_back(std::atoi(entry->d_name));
            }
        }
        closedir(dir);
    }
    return found.size();
}

}  // namespace orv::bench

#endif
