// Records what the real-stack layer could leave behind on the machine, before the layer runs,
// and compares it afterwards: the layer must leave the machine as it found it.
//   orv_realstack_machine_check record FILE | compare FILE
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "command.h"
#include "kernel_view.h"
#include "machine_stack.h"

namespace {

namespace fs = std::filesystem;
using orv::realstack::ReadWholeFile;

void AddCgroupDirs(const fs::path& dir, std::set<std::string>& lines) {
    std::error_code ec;
    lines.insert("cgroup " + dir.string());
    for (const auto& child : fs::directory_iterator(dir, ec)) {
        if (child.is_directory(ec)) {
            AddCgroupDirs(child.path(), lines);
        }
    }
}

std::string Comm(const std::string& pid) {
    std::string comm = ReadWholeFile("/proc/" + pid + "/comm");
    return comm.empty() ? comm : comm.substr(0, comm.size() - 1);
}

// One line per thing the layer touches: /dev/kvm's group and mode, the guests' cgroup
// directories, libvirt's and QEMU's processes and the guests libvirt keeps defined.
std::set<std::string> MachineState() {
    std::set<std::string> lines;
    struct stat st {};
    if (stat("/dev/kvm", &st) == 0) {
        lines.insert("kvm " + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777));
    }
    std::error_code ec;
    for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
        for (const char* name : {"machine", "machine.slice"}) {
            if (fs::is_directory(hierarchy.path() / name, ec)) {
                AddCgroupDirs(hierarchy.path() / name, lines);
            }
        }
    }
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::string pid = entry->d_name;
        // A daemon that has just ended may wait a moment for its reaper; it no longer runs.
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            !orv::realstack::ProcessRuns(std::atoi(pid.c_str()))) {
            continue;
        }
        std::string comm = Comm(pid);
        // orvd and the simulated host are left out: other layers run them beside this one.
        for (const char* watched : {"libvirtd", "virtlogd", "qemu-system-x86"}) {
            if (comm.rfind(watched, 0) == 0) {
                lines.insert("process " + comm + " " + pid);
            }
        }
    }
    if (proc) {
        closedir(proc);
    }
    for (const auto& definition : fs::directory_iterator("/etc/libvirt/qemu", ec)) {
        if (definition.path().extension() == ".xml") {
            lines.insert("defined " + definition.path().string());
        }
    }
    return lines;
}

std::string Join(const std::set<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "record") != 0 && std::strcmp(argv[1], "compare") != 0)) {
        std::fprintf(stderr, "usage: %s record|compare FILE\n", argv[0]);
        return 2;
    }
    std::string why = orv::realstack::WhyRealStackUnavailable();
    if (!why.empty()) {
        std::printf("realstack: skipped: %s\n", why.c_str());
        return 77;
    }
    // Between two tests of any tree the machine is as the layer found it; the lock finds such a moment.
    orv::realstack::MachineLock lock;
    orv::realstack::RecoverFromInterruptedRun();
    std::string now = Join(MachineState());
    if (std::strcmp(argv[1], "record") == 0) {
        return orv::realstack::WriteWholeFile(argv[2], now) ? 0 : 1;
    }
    std::string before = ReadWholeFile(argv[2]);
    if (before == now) {
        std::printf("the machine is as the real-stack layer found it\n");
        return 0;
    }
    std::printf("before the layer:\n%safter it:\n%s", before.c_str(), now.c_str());
    return 1;
}
