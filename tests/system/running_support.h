#ifndef ORV_TESTS_SYSTEM_RUNNING_SUPPORT_H
#define ORV_TESTS_SYSTEM_RUNNING_SUPPORT_H

// The real orvd serving inside the simulated host: its start, its log, raw requests on its socket
// and the CPU sets of the cpuset files.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "read_until_closed.h"
#include "testkit/simhost.h"

namespace orv::test {

using namespace std::chrono_literals;

inline const char* const SOCKET = "/var/run/orv/orv_uds.sock";
inline const char* const SERVER_STARTED = "Server started. Waiting for client connection.";

inline std::string DaemonLogText() {
    std::ifstream in("/var/log/orv/orvd.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "LEVEL text" per line of the daemon's log, the time and location left out.
inline std::vector<std::string> DaemonLogLines() {
    std::istringstream in(DaemonLogText());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        size_t level = line.find("][");
        size_t levelEnd = line.find(']', level + 2);
        size_t func = line.find(']', line.find(']', levelEnd + 1) + 1);
        if (level == std::string::npos || levelEnd == std::string::npos || func == std::string::npos) {
            continue;
        }
        out.push_back(line.substr(level + 2, levelEnd - level - 2) + " " + line.substr(func + 1));
    }
    return out;
}

inline size_t CountLogLines(const std::string& line) {
    size_t n = 0;
    for (const auto& l : DaemonLogLines()) {
        n += l == line ? 1 : 0;
    }
    return n;
}

// Polls a condition every 20 ms within a generous bound.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline bool LogHas(const std::string& line) {
    return CountLogLines(line) > 0;
}

// A client connection to the control socket; -errno when refused.
inline int ConnectToDaemon() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string(SOCKET).copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// Everything the daemon writes until it ends the connection (at its next accept).
inline std::string ReadReply(int fd) {
    return orv::test::ReadUntilClosed(fd);
}

// One request as raw bytes (nothing sent for an empty one) and the reply bytes.
inline std::string Request(const std::string& bytes) {
    int fd = ConnectToDaemon();
    if (fd < 0) {
        return "connect failed: " + std::to_string(-fd);
    }
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return "write failed";
    }
    if (bytes.empty()) {
        shutdown(fd, SHUT_WR);
    }
    std::string reply = ReadReply(fd);
    close(fd);
    return reply;
}

inline std::string Reply(int code, const std::string& text) {
    return "\"retCode\":" + std::to_string(code) + ",\"retMsg\":\"" + text + "\"";
}

// CPUs of a cpuset text, in the kernel's list form ("0-3,8\n") or the daemon's ("0 1 2 3").
inline std::set<int> CpuSet(const std::string& text) {
    std::set<int> cpus;
    std::string normal = text;
    for (char& c : normal) {
        c = (c == ',' || c == '\n') ? ' ' : c;
    }
    std::istringstream in(normal);
    for (std::string item; in >> item;) {
        size_t dash = item.find('-');
        int from = std::stoi(item.substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(item.substr(dash + 1));
        for (int cpu = from; cpu <= to; ++cpu) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

inline std::set<int> VcpuCpus(const simhost::Vm& vm, int vcpu) {
    return CpuSet(simhost::CgroupFile(vm, "vcpu" + std::to_string(vcpu) + "/cpuset.cpus"));
}

// A VM of that many vCPUs, pinned to every CPU of the host.
inline simhost::Vm StartVm(const std::string& name, int vcpus) {
    simhost::VmSpec spec;
    spec.name = name;
    spec.vcpus = vcpus;
    return simhost::StartVm(spec);
}

// Every vCPU of the VM sits on one CPU of its own, as the daemon pins a placed thread.
inline bool Placed(const simhost::Vm& vm) {
    for (size_t v = 0; v < vm.vcpuPins.size(); ++v) {
        if (VcpuCpus(vm, static_cast<int>(v)).size() != 1) {
            return false;
        }
    }
    return true;
}

// Every cpuset file of the VM holds the pinning libvirt configured.
inline void ExpectLibvirtPinning(const simhost::Vm& vm) {
    SCOPED_TRACE(vm.name);
    for (size_t v = 0; v < vm.vcpuPins.size(); ++v) {
        EXPECT_EQ(VcpuCpus(vm, static_cast<int>(v)), CpuSet(vm.vcpuPins[v])) << "vcpu" << v;
    }
    EXPECT_EQ(CpuSet(simhost::CgroupFile(vm, "emulator/cpuset.cpus")), CpuSet(vm.emulatorPin));
    for (const auto& [id, pin] : vm.ioThreadPins) {
        EXPECT_EQ(CpuSet(simhost::CgroupFile(vm, "iothread" + std::to_string(id) + "/cpuset.cpus")), CpuSet(pin));
    }
}

// vCPU to the host CPU the model books for it, as the affinity query answers; a vCPU without a
// slot is not listed.
inline std::map<int, int> BookedCpus(const simhost::Vm& vm) {
    const std::string reply = Request("queryaffinity;scope:" + vm.uuid);
    static const std::regex VCPU(R"("vcpu":(\d+),"pid":-?\d+,"cpuIdx":(-?\d+))");
    std::map<int, int> cpus;
    for (std::sregex_iterator it(reply.begin(), reply.end(), VCPU), end; it != end; ++it) {
        cpus[std::stoi((*it)[1])] = std::stoi((*it)[2]);
    }
    return cpus;
}

// Every booked vCPU's cpuset file holds just its CPU, and no CPU is booked twice among the VMs.
inline void ExpectBookingsMatchTheFiles(const std::vector<simhost::Vm>& vms) {
    std::set<int> cpus;
    for (const simhost::Vm& vm : vms) {
        for (const auto& [vcpu, cpu] : BookedCpus(vm)) {
            EXPECT_EQ(VcpuCpus(vm, vcpu), std::set<int>{cpu}) << vm.name << " vcpu" << vcpu;
            EXPECT_TRUE(cpus.insert(cpu).second) << "CPU " << cpu << " booked twice, again for " << vm.name;
        }
    }
}

// Five-second passes completed so far, as the log says.
inline size_t PassesCompleted() {
    return CountLogLines("INFO Wait next compaction.");
}

inline bool PassesDone(size_t count) {
    return PassesCompleted() >= count;
}

// For cases that share one simulated host: no VMs, libvirt up and an empty log, so that each
// case's counts of log lines are its own.
inline void ResetHostForNextCase() {
    simhost::LibvirtUp();
    for (const simhost::Vm& vm : simhost::ListVms()) {
        simhost::StopVm(vm.name);
    }
    std::remove("/var/log/orv/orvd.log");
}

// The real orvd, started with "start server" and the given options; stopped with SIGTERM.
class RunningOrvd {
public:
    explicit RunningOrvd(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"start", "server"};
        args.insert(args.end(), options.begin(), options.end());
        process_ = std::make_unique<DaemonProcess>(ORV_ORVD_PATH, args);
    }
    bool WaitServing() {
        return Eventually([] { return LogHas(std::string("INFO ") + SERVER_STARTED); });
    }
    // The exit status after SIGTERM, -1 when it did not end within the bound.
    int Stop() {
        process_->Signal(SIGTERM);
        return process_->Wait(60s);
    }
    DaemonProcess& Process() { return *process_; }

private:
    std::unique_ptr<DaemonProcess> process_;
};

}  // namespace orv::test

#endif
