#ifndef SIMHOST_TESTKIT_SIMHOST_H
#define SIMHOST_TESTKIT_SIMHOST_H

// Test support for programs running inside `simhost run`: start and stop simulated VMs,
// make libvirt go away and come back, switch faults on, read the cpuset files.
// Every function throws std::runtime_error on failure (also when called outside the host).

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace simhost {

struct VmSpec {
    std::string name;  // letters, digits, '_', '.', '-'
    int vcpus = 1;
    std::string pin;                       // CPU list for every vCPU; empty: all online CPUs
    std::vector<std::string> vcpuPins;     // per vCPU (size == vcpus); overrides `pin`
    std::map<int, std::string> ioThreads;  // libvirt IO-thread id (1, 2, ...) to its CPU list
    std::string emulatorPin;               // empty: all online CPUs
    std::string uuid;                      // empty: a fresh random one
};

struct Vm {
    std::string name;
    std::string uuid;
    unsigned id = 0;                    // libvirt domain id
    pid_t pid = 0;                      // the stand-in QEMU process
    std::vector<std::string> vcpuPins;  // kernel list format, per vCPU
    std::map<int, std::string> ioThreadPins;
    std::string emulatorPin;
    std::map<int, pid_t> vcpuTids;      // vCPU number to "CPU <n>/KVM" thread
    std::map<int, pid_t> ioThreadTids;  // IO-thread id to "IO iothread<id>" thread
    std::string cgroupDir;              // .../machine.slice/machine-qemu\x2d<id>\x2d<name>.scope/libvirt
};

enum class StopHow {
    Destroy,   // events (6,2) then (5,1)
    Shutdown,  // guest shutdown: (6,1) then (5,0)
    Host,      // host-initiated shutdown: (6,2) then (5,0)
    // Stops that end only in a STOPPED event of their own detail, after QEMU has gone:
    Crashed,   // (5,2)
    Migrated,  // (5,3): migrated away
    Saved,     // (5,4)
    Failed,    // (5,5): QEMU died (killed, out of memory)
    Vanished,  // no event at all, as a stop unseen while no client was connected
};

// libvirt's life-cycle event numbers used by the controller.
namespace event {
inline constexpr int kStarted = 2;
inline constexpr int kStopped = 5;
inline constexpr int kShutdown = 6;
inline constexpr int kStartedBooted = 0;
inline constexpr int kStoppedShutdown = 0;
inline constexpr int kStoppedDestroyed = 1;
inline constexpr int kStoppedCrashed = 2;
inline constexpr int kStoppedMigrated = 3;
inline constexpr int kStoppedSaved = 4;
inline constexpr int kStoppedFailed = 5;
inline constexpr int kShutdownGuest = 1;
inline constexpr int kShutdownHost = 2;
}  // namespace event

bool InsideSimulatedHost();

// Starts the stand-in QEMU, creates the VM's cgroup directories with its pinning, records it
// for the stand-in libvirt and emits STARTED/BOOTED (2,0).
Vm StartVm(const VmSpec& spec);
void StopVm(const std::string& name, StopHow how = StopHow::Destroy);
std::vector<Vm> ListVms();
Vm GetVm(const std::string& name);
// Any life-cycle event for a running VM, delivered as libvirt would (nothing else changes).
void InjectEvent(const std::string& name, int eventType, int detail);

void LibvirtDown();     // running connections die, new ones are refused
void LibvirtUp();       // new connections are accepted again
void LibvirtRestart();  // running connections die, the next open succeeds
// The domain id the next started VM gets (ids go on counting up from there).
void SetNextDomainId(unsigned id);

// Faults: "fail:<libvirt function>" (the call fails and sets libvirt's last error),
// "vcpus-short" (virDomainGetVcpus returns one vCPU fewer than virDomainGetInfo reports),
// "pins-short" (virDomainGetVcpuPinInfo likewise), "iothread-map-short" (every IO-thread
// record claims a map one byte shorter than the host's; the byte past it has every bit set).
// "hold-domain-list": virConnectListAllDomains takes its list of VMs, then waits while the fault
// is set (DomainListHeld tells that a call waits), so a scan can be held between its libvirt
// listing and what it does next.
void SetFault(const std::string& fault, bool on = true);
bool DomainListHeld();

// Content of one file of a VM's cgroup directory, e.g. CgroupFile(vm, "vcpu0/cpuset.cpus").
std::string CgroupFile(const Vm& vm, const std::string& relative);
// Every cpuset.* file below /sys/fs/cgroup/cpuset/machine.slice: path (relative to it) to content.
std::map<std::string, std::string> CpusetFiles();

}  // namespace simhost

#endif
