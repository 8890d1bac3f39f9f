#ifndef ORV_TESTS_SYSTEM_DAEMON_PROCESS_H
#define ORV_TESTS_SYSTEM_DAEMON_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

// Gives the calling (single-threaded) test process a mount namespace of its own
// with an empty /var/log, so that nothing reaches the machine's log directory.
// Returns an empty text on success, else why it could not.
inline std::string EnterFreshLogNamespace(bool readOnly = false) {
    if (unshare(CLONE_NEWNS) != 0) {
        return "unshare(CLONE_NEWNS) failed: needs root and a single-threaded process";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "cannot make the mount tree private";
    }
    unsigned long flags = readOnly ? MS_RDONLY : 0;
    if (mount("tmpfs", "/var/log", "tmpfs", flags, "mode=0755") != 0) {
        return "cannot mount a tmpfs over /var/log";
    }
    return "";
}

// One run of a program with its standard output and error captured.
class DaemonProcess {
public:
    // stdoutReaderGone: standard output is a pipe whose reader has left before the program starts,
    // as a log pipe or journal stream that closed; every write to it fails with EPIPE.
    DaemonProcess(const std::string& path, const std::vector<std::string>& args, bool stdoutReaderGone = false) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        if (stdoutReaderGone) {
            close(out[0]);
            out[0] = -1;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path.c_str()));
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~DaemonProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        close(out_);
        close(err_);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Without a child (pipe or fork failed) there is nothing to signal: kill(-1)
    // would reach every process the test may signal.
    void Signal(int sig) const {
        if (pid_ > 0) {
            kill(pid_, sig);
        }
    }

    // Reads standard output until it contains text or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Drain(out_, stdout_, static_cast<int>(left.count()))) {
                return stdout_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // The exit status, or -1 when the process did not end in time.
    int Wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) {
            return -1;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited_) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (Drain(out_, stdout_, 0)) {
        }
        while (Drain(err_, stderr_, 0)) {
        }
        return status_;
    }

    // Reaps the child when it has ended: a zombie still answers kill(pid, 0).
    bool Running() {
        if (pid_ <= 0 || exited_) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            return true;
        }
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    const std::string& Stdout() const { return stdout_; }
    const std::string& Stderr() const { return stderr_; }

private:
    static bool Drain(int fd, std::string& into, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string stdout_;
    std::string stderr_;
};

inline unsigned FileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

}  // namespace orv::test

#endif
