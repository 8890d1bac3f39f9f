/*
 * Runs one command and stays until it and its offspring are gone. The supervised signals are
 * blocked before the fork and then taken one at a time in a loop that forwards the terminating
 * ones and reaps children. Once the command's status is known, the remaining descendants, found by
 * scanning /proc, are signalled and reaped, and only then is the status turned into an exit code.
 */
#include "launcher/supervise.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace simhost {

namespace {

// Counts for each signal separately: one such wait follows SIGTERM and another follows SIGKILL.
constexpr int kTermGraceMs = 3000;

sigset_t SupervisedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    return set;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Parent of every process, from /proc/<pid>/stat (the field after the parenthesised name).
std::map<pid_t, pid_t> ParentMap() {
    std::map<pid_t, pid_t> parents;
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        return parents;
    }
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        // A process may end between the directory read and this open; it is then left out.
        if (!std::getline(in, stat)) {
            continue;
        }
        // The name may itself hold spaces and parentheses, so the last one counts: "42 (a) b) S 7"
        // yields state S and parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) {
            parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
        }
    }
    return parents;
}

// Repeats passes over one snapshot until nothing is added, because a child can have a lower pid
// than its parent. With root 10, 30 under 10 and 20 under 30, the first pass adds 30 and the
// second adds 20.
std::set<pid_t> Descendants(pid_t root) {
    std::map<pid_t, pid_t> parents = ParentMap();
    std::set<pid_t> found{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, ppid] : parents) {
            if (found.count(ppid) != 0 && found.insert(pid).second) {
                grew = true;
            }
        }
    }
    found.erase(root);
    return found;
}

// Reaps adopted orphans as well as the command, but keeps only the command's status. Passing -1 as
// `command` matches no child.
void ReapAvailable(pid_t command, int& commandStatus, bool& commandDone) {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == command) {
            commandStatus = status;
            commandDone = true;
        }
    }
}

// Splits the time because nanoseconds must stay below one second: 1500 ms becomes 1 s and
// 500000000 ns.
void SleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// Ends what the command left behind: SIGTERM first (stand-in QEMU and the daemon stop cleanly),
// SIGKILL for whatever is still there after the grace period.
void EndDescendants() {
    int ignoredStatus = 0;
    bool ignoredDone = false;
    for (int sig : {SIGTERM, SIGKILL}) {
        // Scanned afresh for each signal, so a process forked during the SIGTERM wait is still
        // included for SIGKILL.
        std::set<pid_t> left = Descendants(::getpid());
        // A stopped process cannot act on SIGTERM until it is continued, hence the SIGCONT after
        // it.
        for (pid_t pid : left) {
            ::kill(pid, sig);
            ::kill(pid, SIGCONT);
        }
        for (int waited = 0; waited < kTermGraceMs; waited += 10) {
            // Reaping comes before the check, since a dead but unreaped child still appears in
            // /proc.
            ReapAvailable(-1, ignoredStatus, ignoredDone);
            if (Descendants(::getpid()).empty()) {
                return;
            }
            SleepMs(10);
        }
    }
    while (!Descendants(::getpid()).empty()) {
        ReapAvailable(-1, ignoredStatus, ignoredDone);
        SleepMs(10);
    }
}

[[noreturn]] void ExecCommand(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv) {
    // The launcher blocks what it supervises; the command starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // putenv keeps the pointer, so the strings must live until the exec. A PATH set here also
    // decides where execvp looks for the command.
    for (const std::string& assignment : extraEnv) {
        ::putenv(const_cast<char*>(assignment.c_str()));
    }
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp failed. Leaving with _exit keeps the parent's exit handlers and
    // copied output buffers from running in this child.
    std::fprintf(stderr, "simhost: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

int ExitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// A handler rather than SIG_IGN: ignoring SIGCHLD would make the kernel discard the children's
// statuses.
void IgnoreSignal(int) {}

}  // namespace

int SuperviseCommand(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
    sigset_t set = SupervisedSignals();
    // The init of a PID namespace only receives signals it handles; they stay blocked and are
    // taken by sigtimedwait below, the handler never runs.
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        ::sigaction(sig, &action, nullptr);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // With the signals already blocked, a SIGCHLD from a command that ends at once stays pending
    // for the loop.
    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ExecCommand(command, extraEnv);
    }
    int status = 0;
    bool done = false;
    while (!done) {
        siginfo_t info{};
        timespec tick{0, 200 * 1000000L};
        // Pending SIGCHLDs merge into one, so each wake-up, timeouts included, reaps all that have
        // ended.
        int sig = ::sigtimedwait(&set, &info, &tick);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
            ::kill(child, sig);
        }
        ReapAvailable(child, status, done);
    }
    EndDescendants();
    return ExitCode(status);
}

}  // namespace simhost
