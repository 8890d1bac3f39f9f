#ifndef ORV_TESTS_HOST_DISCOVERY_SYSFS_H
#define ORV_TESTS_HOST_DISCOVERY_SYSFS_H

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <stdlib.h>

namespace orv::test {

// Edits of the simulated host's sysfs; they stay inside the test's own namespace.
inline void WriteSysfs(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

inline void RemoveSysfs(const std::string& path) {
    std::filesystem::remove_all(path);
}

inline std::string CpuTopologyFile(int cpu, const std::string& name) {
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name;
}

inline std::string NodeCpulist(int node) {
    return "/sys/devices/system/node/node" + std::to_string(node) + "/cpulist";
}

// Copies a sysfs directory aside and puts it back when the scope ends.
class SysfsSnapshot {
public:
    explicit SysfsSnapshot(std::string dir) : dir_(std::move(dir)) {
        char pattern[] = "/tmp/orv-sysfs-XXXXXX";
        backup_ = std::string(mkdtemp(pattern)) + "/copy";
        std::filesystem::copy(dir_, backup_, CopyOptions());
    }
    ~SysfsSnapshot() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
        std::filesystem::copy(backup_, dir_, CopyOptions(), ec);
        std::filesystem::remove_all(std::filesystem::path(backup_).parent_path(), ec);
    }
    SysfsSnapshot(const SysfsSnapshot&) = delete;
    SysfsSnapshot& operator=(const SysfsSnapshot&) = delete;

private:
    static std::filesystem::copy_options CopyOptions() {
        return std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
               std::filesystem::copy_options::overwrite_existing;
    }
    std::string dir_;
    std::string backup_;
};

// Output of a command run through the shell.
inline std::string RunAndRead(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

}  // namespace orv::test

#endif
