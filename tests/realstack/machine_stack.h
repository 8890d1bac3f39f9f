#ifndef ORV_TESTS_REALSTACK_MACHINE_STACK_H
#define ORV_TESTS_REALSTACK_MACHINE_STACK_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// The machine's side of the real stack: KVM access for the QEMU user and the libvirt daemons.
// Everything here undoes exactly what it did, and only that.
namespace orv::realstack {

// Why this machine cannot carry the real stack ("" when it can): no root, no /dev/kvm,
// no cgroup v1 cpuset hierarchy, or the libvirt and QEMU programs missing.
std::string WhyRealStackUnavailable();

// What a test did to the machine is noted in a journal as it does it, and the journal goes once
// the test has undone it all. A journal found at the start means a run that was killed (a time-out,
// say): this undoes what it had noted, so that the next test finds the machine as the layer found it.
void NoteInJournal(const std::string& line);
bool JournalHas(const std::string& line);
void RecoverFromInterruptedRun();
void ForgetJournal();

// One real-stack run on the machine at a time, also across build trees: the runs share libvirtd,
// the guests it sees and the machine's cgroup tree.
class MachineLock {
public:
    MachineLock();
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Without udev nothing gives /dev/kvm to the kvm group, and QEMU runs as libvirt-qemu.
class KvmAccess {
public:
    KvmAccess();
    ~KvmAccess();
    KvmAccess(const KvmAccess&) = delete;
    KvmAccess& operator=(const KvmAccess&) = delete;
    const std::string& Error() const { return error_; }

private:
    bool changed_ = false;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
    std::string error_;
};

// virtlogd and libvirtd, started when they are not running and stopped again by their pid.
class LibvirtDaemons {
public:
    LibvirtDaemons();
    ~LibvirtDaemons();
    LibvirtDaemons(const LibvirtDaemons&) = delete;
    LibvirtDaemons& operator=(const LibvirtDaemons&) = delete;

    const std::string& Error() const { return error_; }
    // Only a libvirtd of our own may be restarted.
    bool OwnsLibvirtd() const { return startedLibvirtd_; }
    // Stops our libvirtd and starts it again; running guests stay. "" or what went wrong.
    std::string RestartLibvirtd();

private:
    std::string StartLibvirtd();

    pid_t virtlogd_ = -1;
    pid_t libvirtd_ = -1;
    bool startedLibvirtd_ = false;
    std::set<std::string> machineDirsBefore_;
    std::string error_;
};

// `virsh -c qemu:///system ARGS...`; status and output.
struct VirshResult {
    int status = -1;
    std::string output;
};
VirshResult Virsh(const std::vector<std::string>& args);

}  // namespace orv::realstack

#endif
