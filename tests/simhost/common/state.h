#ifndef SIMHOST_COMMON_STATE_H
#define SIMHOST_COMMON_STATE_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simhost {

// The kit's shared state below /run/simhost, written by the controller and read by the
// stand-in libvirt of every process inside the same simulated host.

struct VmRecord {
    std::string name;
    std::string uuid;
    unsigned id = 0;
    pid_t pid = 0;
    std::vector<std::set<int>> vcpuPins;        // index: vCPU number
    std::map<int, std::set<int>> ioThreadPins;  // libvirt IO-thread id to pinning
    std::set<int> emulatorPins;
};

struct EventRecord {
    std::string uuid;
    std::string name;
    unsigned id = 0;
    int event = 0;
    int detail = 0;
};

struct LibvirtState {
    bool up = true;
    unsigned generation = 0;  // bumped when libvirt goes away: older connections are dead
};

// Serialises the controller's changes between processes (flock on /run/simhost/lock).
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

bool InsideSimulatedHost();

std::string FormatVm(const VmRecord& vm);
VmRecord ParseVm(const std::string& text);

std::vector<VmRecord> ListVmRecords();  // ordered by domain id
// The UUIDs that have a record, in directory order (no record is read).
std::vector<std::string> ListVmUuids();
// The path of a UUID's record file; records are only ever replaced whole or removed.
std::string VmRecordPath(const std::string& uuid);
std::optional<VmRecord> FindVm(const std::string& uuid);
std::optional<VmRecord> FindVmByName(const std::string& name);
void SaveVm(const VmRecord& vm);
void RemoveVm(const std::string& uuid);
unsigned TakeNextDomainId();
void StoreNextDomainId(unsigned id);

LibvirtState ReadLibvirtState();
void WriteLibvirtState(const LibvirtState& state);

void AppendEvent(const EventRecord& event);
size_t EventsEnd();
// The complete event lines from `offset` on; `offset` moves past them.
std::vector<EventRecord> ReadEvents(size_t& offset);

// Faults: "fail:<libvirt function>", "vcpus-short", "pins-short", "iothread-map-short",
// "hold-domain-list" (virConnectListAllDomains takes its list, then waits while the fault is set).
// Lays down the state files every stand-in call looks at (libvirt up, no fault), so that each call
// finds them: looking up a missing file on tmpfs costs a fresh lookup every time.
void LayOutStateFiles();
std::set<std::string> ReadFaults();
void StoreFault(const std::string& fault, bool on);
bool IsKnownFault(const std::string& fault);
// While a virConnectListAllDomains call waits out "hold-domain-list", the mark is there.
void MarkDomainListHeld(bool held);
bool IsDomainListHeld();

}  // namespace simhost

#endif
