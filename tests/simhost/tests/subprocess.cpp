/*
 * Runs a child program with its standard output and standard error on two pipes and returns both
 * texts with an exit code. RunInHost only builds the launcher's command line and hands it to
 * RunProgram, which forks, lets Drain read until both pipes close, and reaps the child last.
 */
#include "tests/subprocess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace simhost::test {

namespace {

// Reads both pipes together: emptying one first could leave the child blocked on the other once
// that is full.
void Drain(int outFd, int errFd, Outcome& outcome) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            ::close(fds[i].fd);
            // poll ignores negative descriptors, so a finished pipe stays in the array without
            // waking the loop.
            fds[i].fd = -1;
            --open;
        }
    }
}

}  // namespace

Outcome RunProgram(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        // The pointers borrow argv's strings, which live until execvp replaces the process.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; otherwise Drain would never see end of file.
    Outcome outcome;
    Drain(out[0], err[0], outcome);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by SIGKILL (9) gives 137.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

Outcome RunInHost(const std::string& host, const std::string& script, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{SIMHOST_LAUNCHER, "run", "--host", host};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--", "sh", "-c", script});
    return RunProgram(argv);
}

}  // namespace simhost::test
