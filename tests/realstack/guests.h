#ifndef ORV_TESTS_REALSTACK_GUESTS_H
#define ORV_TESTS_REALSTACK_GUESTS_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// Tiny diskless KVM guests and the cgroup tree that systemd would give each of them.
namespace orv::realstack {

// Every thread of every guest is pinned by libvirt to this range: libvirt's pinning is also a
// sched_setaffinity that a cpuset can narrow but never widen, so a range keeps both directions visible.
constexpr const char* kGuestPin = "0-7";

// Every guest of this layer is named so; nothing else on the machine is touched.
constexpr const char* kGuestPrefix = "orvrs";

struct GuestSpec {
    std::string name;  // kGuestPrefix and letters or digits: the scope name needs no escaping then
    std::string uuid;
    int vcpus = 1;
    // Defined in libvirt (virsh define, then start) rather than transient, so that it can be
    // started again once it stopped; undefined when the test ends.
    bool persistent = false;
};

struct Guest {
    GuestSpec spec;
    int id = 0;                       // libvirt domain id
    pid_t pid = 0;                    // the QEMU process
    std::vector<pid_t> vcpuTids;      // by vCPU number
    pid_t ioThreadTid = 0;            // "IO iothread1"
    std::vector<pid_t> emulatorTids;  // every other thread of the process
    std::string cgroupDir;            // .../machine-qemu\x2d<id>\x2d<name>.scope/libvirt
};

// The guests one test started. Each is transient (nothing stays defined) and gets the systemd
// layout under machine.slice, built before libvirt announces it, so that a daemon reacting to
// the start event finds its directories. Whatever is left is taken down at destruction.
class Guests {
public:
    Guests();
    ~Guests();
    Guests(const Guests&) = delete;
    Guests& operator=(const Guests&) = delete;

    // Start and Destroy throw std::runtime_error with libvirt's words when they fail.
    const Guest& Start(const GuestSpec& spec);
    void Destroy(const std::string& name);
    // Ends the guest's QEMU with SIGKILL, as the OOM killer would, and waits until libvirt has
    // marked it shut off and its scope is gone. A persistent guest can then be started again.
    void Kill(const std::string& name);
    const Guest& Get(const std::string& name) const;
    std::vector<const Guest*> All() const;

    // After a libvirtd restart: libvirt may have taken the threads back into its own tree.
    void MoveThreadsIn();
    void ExpectIdsFromRunningGuests();

private:
    void DestroyLeftoverGuests();
    void RemoveStaleScopes();
    void BuildScope(const std::string& scope, int vcpus);
    void RemoveScope(const std::string& scope);
    void MoveThreadsIn(Guest& guest);

    void Undefine(const std::string& name);
    // The guest's record, no longer among this test's running guests.
    Guest TakeOut(const std::string& name);

    std::map<std::string, Guest> guests_;
    std::set<std::string> defined_;  // persistent guests of this test, running or not
    int nextId_ = 1;
    bool createdSlice_ = false;
};

}  // namespace orv::realstack

#endif
