/*
 * Runs orvd beneath a launcher and finds its pid by scanning /proc for the launcher's child. That
 * pid opens the way to the log and to orvctl, so both depend on a live orvd, whereas an orderly
 * stop goes through the launcher. The constructor reports no failure itself: after 30 seconds
 * without a child, Pid() stays 0.
 */
#include "orvd_run.h"

#include <dirent.h>

#include <cstdlib>
#include <sstream>

#include "kernel_view.h"

namespace orv::realstack {

using namespace std::chrono_literals;

namespace {

// The closing "--" ends the launcher's own options; callers append the program to run and its
// arguments.
std::vector<std::string> LauncherWords(const std::string& host) {
    return {"run", "--host", host, "--libvirt", "system", "--"};
}

pid_t ParentOf(const std::string& pid) {
    std::string stat = ReadWholeFile("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // Behind the name come the state and the parent: "41 (orvd) S 40" gives "S" and then 40.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

pid_t ChildOf(pid_t parent) {
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // Takes the first match in directory order, so the result is definite only while the
        // parent has a single child.
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && ParentOf(entry->d_name) == parent) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

}  // namespace

OrvdRun::OrvdRun(const Programs& programs, const std::string& host) : programs_(programs) {
    // The launcher, and with it orvd, ends with this test process even when the test is killed:
    // a stray orvd would go on placing the guests of the tests after it.
    std::vector<std::string> args{"--pdeathsig", "KILL", "--", programs.simhost};
    std::vector<std::string> words = LauncherWords(host);
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {programs.orvd, "start", "server"});
    // setpriv replaces itself with the launcher by exec, so Pid() is the launcher's own pid and
    // the parent of orvd.
    launcher_ = std::make_unique<test::DaemonProcess>("/usr/bin/setpriv", args);
    pid_t launcher = launcher_->Pid();
    WaitUntil([&] { return launcher > 0 && (pid_ = ChildOf(launcher)) > 0; }, 30s);
}

OrvdRun::~OrvdRun() {
    if (Running()) {
        Kill();
    }
}

void OrvdRun::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
    }
    // Only orvd was signalled; this waits for the launcher to end after its child.
    status_ = launcher_->Wait(60s);
}

bool OrvdRun::Running() const {
    return launcher_->Running() && pid_ > 0 && ProcessRuns(pid_);
}

std::string OrvdRun::Log() const {
    // /proc/<pid>/root resolves paths in that process's mount namespace and goes away with it, so
    // the log has to be fetched before orvd stops.
    return pid_ > 0 ? ReadWholeFile("/proc/" + std::to_string(pid_) + "/root/var/log/orv/orvd.log") : "";
}

std::string OrvdRun::Output() const {
    return launcher_->Stdout() + launcher_->Stderr();
}

CommandResult OrvdRun::Orvctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{programs_.orvctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 60s, pid_);
}

int OrvdRun::Stop(std::chrono::milliseconds timeout) {
    launcher_->Signal(SIGTERM);
    status_ = launcher_->Wait(timeout);
    return status_;
}

// Puts orvctl where orvd would stand in the launcher's command, so it needs no running orvd whose
// namespace it could join.
CommandResult RunOrvctlAlone(const Programs& programs, const std::string& host, const std::vector<std::string>& args) {
    std::vector<std::string> argv{programs.simhost};
    std::vector<std::string> words = LauncherWords(host);
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(programs.orvctl);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 60s);
}

}  // namespace orv::realstack
