/*
 * Runs child processes with a time limit and reads or writes whole files. RunCommand collects a
 * child's output through a pipe, while RunDaemonizing discards it; both start the program through
 * ExecOrDie and get its status from WaitChild, so one deadline covers the whole run.
 */
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace orv::realstack {

namespace {

[[noreturn]] void ExecOrDie(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// A child killed by SIGKILL (9) gives 137, as in a shell.
int DecodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child until the deadline; kills it when it is not done by then.
int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return DecodeStatus(status);
        }
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would remain a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

void SleepBriefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, int mountNsOf) {
    CommandResult result;
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // Joining the namespace before the exec means that the program itself is also looked up in
        // that process's mounts.
        if (mountNsOf > 0) {
            int ns = open(("/proc/" + std::to_string(mountNsOf) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNS) != 0) {
                _exit(126);
            }
        }
        ExecOrDie(argv);
    }
    // End of file comes only when no write end is open, so the parent gives up its own.
    close(out[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on every pass, so a command that keeps printing cannot stretch the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // The same deadline goes on: a command that closed its output early may use the time left, and
    // one that ran out is killed. Output read so far is kept either way.
    result.status = WaitChild(pid, deadline);
    return result;
}

int RunDaemonizing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ExecOrDie(argv);
    }
    return WaitChild(pid, std::chrono::steady_clock::now() + timeout);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Closing flushes the buffer, so a write that the kernel refuses, as cgroup files do, shows up
    // in fail() and not only in the destructor.
    out.close();
    return !out.fail();
}

}  // namespace orv::realstack
