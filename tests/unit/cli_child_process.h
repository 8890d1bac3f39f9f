#ifndef ORV_TESTS_UNIT_CLI_CHILD_PROCESS_H
#define ORV_TESTS_UNIT_CLI_CHILD_PROCESS_H

// Runs a piece of the command-line framework in a forked child whose standard
// output is a real pseudo-terminal of a chosen width (or a pipe, which is no
// terminal), so the printer meets the same terminal-size query as in the programs.
// The child starts from the parent's memory, so process-wide singletons filled
// inside it never leak into other tests.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::test {

constexpr int NO_TERMINAL = -1;
// The child writes what the parent should know beyond its output here.
constexpr int REPORT_FD = 3;

struct ChildResult {
    std::string out;
    std::string err;
    std::string report;
    bool exited = false;
    int exitStatus = -1;
    bool timedOut = false;
};

inline void ReportToParent(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(REPORT_FD, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

inline void DrainInto(int fd, std::string& sink, bool& open) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && errno == EINTR) {
        return;
    }
    open = false;  // end of file, or EIO once the pty's last writer is gone
}

// columns: the terminal width, or NO_TERMINAL for a pipe. body's result is the child's exit status.
inline ChildResult RunInChild(int columns, const std::function<int()>& body, int timeoutSeconds = 20) {
    ChildResult result;
    int outRead = -1;
    int outWrite = -1;
    if (columns == NO_TERMINAL) {
        int fds[2];
        if (pipe(fds) != 0) {
            return result;
        }
        outRead = fds[0];
        outWrite = fds[1];
    } else {
        struct winsize size {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        if (openpty(&outRead, &outWrite, nullptr, nullptr, &size) != 0) {
            return result;
        }
        // Raw mode: the line discipline must not turn "\n" into "\r\n".
        struct termios mode {};
        tcgetattr(outWrite, &mode);
        cfmakeraw(&mode);
        tcsetattr(outWrite, TCSANOW, &mode);
    }
    int errFds[2];
    int reportFds[2];
    if (pipe(errFds) != 0 || pipe(reportFds) != 0) {
        return result;
    }
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outWrite, STDOUT_FILENO);
        dup2(errFds[1], STDERR_FILENO);
        dup2(reportFds[1], REPORT_FD);
        for (int fd : {outRead, outWrite, errFds[0], errFds[1], reportFds[0], reportFds[1]}) {
            if (fd > REPORT_FD) {
                close(fd);
            }
        }
        int status = body();
        std::cout.flush();
        std::cerr.flush();
        fflush(nullptr);
        _exit(status);
    }
    close(outWrite);
    close(errFds[1]);
    close(reportFds[1]);
    int readers[] = {outRead, errFds[0], reportFds[0]};
    std::string* sinks[] = {&result.out, &result.err, &result.report};
    bool open[] = {true, true, true};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (open[0] || open[1] || open[2]) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < 3; ++i) {
            if (open[i]) {
                fds.push_back(pollfd{readers[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(fds.data(), fds.size(), 200) <= 0) {
            continue;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                DrainInto(fds[k].fd, *sinks[which[k]], open[which[k]]);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(outRead);
    close(errFds[0]);
    close(reportFds[0]);
    result.exited = WIFEXITED(status);
    result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace orv::test

#endif
