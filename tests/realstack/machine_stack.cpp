/*
 * Prepares the machine for libvirt guests and puts it back: it checks the prerequisites,
 * serialises runs with a file lock, opens /dev/kvm to the kvm group and starts the daemons that
 * are not yet running. The constructors keep the earlier state in members for their destructors
 * and also append it to the journal file, which RecoverFromInterruptedRun replays when a killed
 * run never reached those destructors. The journal is shared by the whole machine, so the lock has
 * to be held before it is read or written.
 */
#include "machine_stack.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command.h"
#include "kernel_view.h"

namespace orv::realstack {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCpusetRoot = "/sys/fs/cgroup/cpuset";
constexpr const char* kLibvirtSocket = "/run/libvirt/libvirt-sock";
constexpr const char* kLibvirtdPidFile = "/run/libvirtd.pid";
constexpr const char* kVirtlogdPidFile = "/run/virtlogd.pid";
constexpr const char* kLockFile = "/run/lock/orv-realstack.lock";
constexpr const char* kJournalFile = "/run/lock/orv-realstack.journal";
constexpr long kCgroupSuperMagic = 0x27e0eb;

// A stale file counts as no daemon: -1 stands for a missing file, text without a number (atoi
// gives 0) and a pid whose process has ended.
pid_t PidFromFile(const char* path) {
    std::string text = ReadWholeFile(path);
    pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ProcessRuns(pid) ? pid : -1;
}

bool HasProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// libvirt creates a "machine" directory in every cgroup v1 hierarchy for its guests.
std::set<std::string> MachineCgroupDirs() {
    std::set<std::string> dirs;
    // With an error_code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
        fs::path dir = hierarchy.path() / "machine";
        if (fs::is_directory(dir, ec)) {
            dirs.insert(dir.string());
        }
    }
    return dirs;
}

// Depth first: a cgroup directory goes only once it has no tasks and no children, so this
// removes nothing that is still in use.
void RemoveCgroupTree(const fs::path& dir) {
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(dir, ec)) {
        if (child.is_directory(ec)) {
            RemoveCgroupTree(child.path());
        }
    }
    // The kernel's control files need no unlinking, as cgroupfs lets rmdir take a directory that
    // holds nothing else. A refusal for a busy directory is deliberately ignored.
    rmdir(dir.c_str());
}

// Sends SIGTERM to a daemon of our own and waits until it is gone; SIGKILL as the last resort.
void StopByPid(pid_t pid) {
    // The members hold -1 for a daemon this run did not start. Passed on to kill, -1 would signal
    // every process it may reach, and 0 the test's own process group.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    if (!WaitUntil([pid] { return !ProcessRuns(pid); }, 30s)) {
        kill(pid, SIGKILL);
        WaitUntil([pid] { return !ProcessRuns(pid); }, 10s);
    }
}

}  // namespace

// The file is opened and closed for each line, so a noted line has left this process's buffers and
// survives its SIGKILL.
void NoteInJournal(const std::string& line) {
    std::ofstream out(kJournalFile, std::ios::app);
    out << line << "\n";
}

// Modes and daemons are handled line by line, but directories are only collected: removing them
// needs the complete before-list and the daemons stopped. Without a journal nothing is changed.
void RecoverFromInterruptedRun() {
    std::istringstream journal(ReadWholeFile(kJournalFile));
    std::string line;
    std::set<std::string> dirsBefore;
    std::set<std::string> stillThere;
    bool daemonsNoted = false;
    while (std::getline(journal, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "kvm") {
            unsigned gid = 0;
            unsigned mode = 0;
            words >> gid >> mode;
            // An owner of -1 leaves the owner alone. The mode is decimal in the journal, so 0600
            // was noted as 384 and is read back as 384.
            chown("/dev/kvm", static_cast<uid_t>(-1), gid);
            chmod("/dev/kvm", mode);
        } else if (what == "libvirtd" || what == "virtlogd") {
            pid_t pid = 0;
            words >> pid;
            // Only the daemon noted, and only while it still is that program.
            std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
            if (pid > 0 && comm == what + "\n") {
                StopByPid(pid);
            }
        } else if (what == "machine-dir-before") {
            std::string dir;
            words >> dir;
            dirsBefore.insert(dir);
        } else if (what == "daemons") {
            daemonsNoted = true;
        } else if (what == "cgroup-made") {
            std::string dir;
            words >> dir;
            stillThere.insert(dir);
        }
    }
    // The "daemons" line is written after the last "machine-dir-before" line. Without it the list
    // may be cut short, and a directory that was there before would be taken for a leftover.
    for (const std::string& dir : daemonsNoted ? MachineCgroupDirs() : std::set<std::string>{}) {
        if (dirsBefore.count(dir) == 0) {
            RemoveCgroupTree(dir);
        }
    }
    // Must come before the notes below, which append to the file and would otherwise be deleted
    // with the old lines.
    ForgetJournal();
    // A directory that still holds a leftover guest's scope goes once the guests have gone.
    for (const std::string& dir : stillThere) {
        NoteInJournal("cgroup-made " + dir);
    }
}

bool JournalHas(const std::string& line) {
    std::istringstream journal(ReadWholeFile(kJournalFile));
    std::string noted;
    while (std::getline(journal, noted)) {
        if (noted == line) {
            return true;
        }
    }
    return false;
}

void ForgetJournal() {
    unlink(kJournalFile);
}

std::string WhyRealStackUnavailable() {
    if (geteuid() != 0) {
        return "the real stack needs root";
    }
    if (access("/dev/kvm", F_OK) != 0) {
        return "no /dev/kvm on this machine";
    }
    struct statfs st {};
    // The filesystem type rules out a plain directory or a cgroup v2 mount at this path;
    // cpuset.cpus then shows that the cpuset controller is the one mounted here.
    if (statfs(kCpusetRoot, &st) != 0 || st.f_type != kCgroupSuperMagic ||
        access((std::string(kCpusetRoot) + "/cpuset.cpus").c_str(), F_OK) != 0) {
        return "no cgroup v1 cpuset hierarchy at /sys/fs/cgroup/cpuset";
    }
    for (const char* program : {"libvirtd", "virtlogd", "virsh", "qemu-system-x86_64", "setpriv"}) {
        if (!HasProgram(program)) {
            return std::string(program) + " is not installed (scripts/setup.sh installs it)";
        }
    }
    if (getgrnam("kvm") == nullptr) {
        return "no kvm group on this machine";
    }
    return "";
}

MachineLock::MachineLock() {
    fs::create_directories("/run/lock");
    // A flock belongs to the open file, not to the process. Without O_CLOEXEC a daemon started
    // later would inherit the descriptor and hold the lock after this object closed its own.
    fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the other holder is done. If locking fails, fd_ goes back to -1, so callers
    // must ask Held() before relying on the lock.
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

MachineLock::~MachineLock() {
    if (fd_ >= 0) {
        close(fd_);  // releases the lock; the file stays for the next run
    }
}

KvmAccess::KvmAccess() {
    struct stat st {};
    group* kvm = getgrnam("kvm");
    if (stat("/dev/kvm", &st) != 0 || kvm == nullptr) {
        error_ = "cannot read /dev/kvm or the kvm group";
        return;
    }
    // The group can already read and write the device: nothing is changed or noted, and the
    // destructor leaves it alone.
    if (st.st_gid == kvm->gr_gid && (st.st_mode & 0060) == 0060) {
        return;
    }
    gid_ = st.st_gid;
    // Keeps the permission bits without the file type. With 0600 the device gets 0660 below and
    // 0600 again at the end.
    mode_ = st.st_mode & 07777;
    if (chown("/dev/kvm", static_cast<uid_t>(-1), kvm->gr_gid) != 0 || chmod("/dev/kvm", mode_ | 0060) != 0) {
        error_ = "cannot give /dev/kvm to the kvm group";
    }
    // Set even after a failure, because chown may have worked before chmod failed and the
    // destructor then has a group to restore.
    changed_ = true;
    NoteInJournal("kvm " + std::to_string(gid_) + " " + std::to_string(mode_));
}

KvmAccess::~KvmAccess() {
    if (changed_) {
        chown("/dev/kvm", static_cast<uid_t>(-1), gid_);
        chmod("/dev/kvm", mode_);
    }
}

VirshResult Virsh(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"virsh", "-q", "-c", "qemu:///system"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = RunCommand(argv, 120s);
    return {r.status, r.output};
}

// The directories are listed before any daemon starts, since libvirtd creates such directories
// itself and the destructor removes those missing from this list.
LibvirtDaemons::LibvirtDaemons() : machineDirsBefore_(MachineCgroupDirs()) {
    for (const std::string& dir : machineDirsBefore_) {
        NoteInJournal("machine-dir-before " + dir);
    }
    NoteInJournal("daemons");
    if (PidFromFile(kVirtlogdPidFile) < 0) {
        if (RunDaemonizing({"virtlogd", "-d"}, 30s) != 0 ||
            !WaitUntil([this] { return (virtlogd_ = PidFromFile(kVirtlogdPidFile)) > 0; }, 30s)) {
            error_ = "virtlogd did not start";
            return;
        }
        NoteInJournal("virtlogd " + std::to_string(virtlogd_));
    }
    if (PidFromFile(kLibvirtdPidFile) < 0) {
        error_ = StartLibvirtd();
        return;
    }
    if (Virsh({"list"}).status != 0) {
        error_ = "a libvirtd runs but does not answer";
    }
}

std::string LibvirtDaemons::StartLibvirtd() {
    if (RunDaemonizing({"libvirtd", "-d"}, 30s) != 0 ||
        !WaitUntil([this] { return (libvirtd_ = PidFromFile(kLibvirtdPidFile)) > 0; }, 30s)) {
        return "libvirtd did not start";
    }
    // Set before libvirtd has answered, so that one which starts but stays silent still has its
    // directories cleaned up.
    startedLibvirtd_ = true;
    NoteInJournal("libvirtd " + std::to_string(libvirtd_));
    // The socket file alone does not prove that anyone is listening, so a real request must
    // succeed too; virsh is not run until the file exists.
    if (!WaitUntil([] { return access(kLibvirtSocket, F_OK) == 0 && Virsh({"list"}).status == 0; }, 60s)) {
        return "libvirtd does not answer on " + std::string(kLibvirtSocket);
    }
    return "";
}

std::string LibvirtDaemons::RestartLibvirtd() {
    if (!OwnsLibvirtd()) {
        return "the libvirtd was not started by this test";
    }
    StopByPid(libvirtd_);
    // Forgets the old pid, so a failed start cannot leave the destructor signalling a number that
    // may belong to another process by then.
    libvirtd_ = -1;
    return StartLibvirtd();
}

LibvirtDaemons::~LibvirtDaemons() {
    StopByPid(libvirtd_);
    StopByPid(virtlogd_);
    if (!startedLibvirtd_) {
        return;
    }
    // The directories that our libvirtd made for its guests go with it; a restarted libvirtd
    // leaves those of the guests it inherited.
    for (const std::string& dir : MachineCgroupDirs()) {
        if (machineDirsBefore_.count(dir) == 0) {
            RemoveCgroupTree(dir);
        }
    }
}

}  // namespace orv::realstack
