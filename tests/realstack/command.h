#ifndef ORV_TESTS_REALSTACK_COMMAND_H
#define ORV_TESTS_REALSTACK_COMMAND_H

#include <chrono>
#include <string>
#include <vector>

namespace orv::realstack {

struct CommandResult {
    int status = -1;     // exit status; 128 + signal; -1 when it could not run or did not end in time
    std::string output;  // standard output and error, interleaved
};

// Runs argv to its end (at most timeout), with standard output and error captured.
// With mountNsOf set, the command runs in that process's mount namespace.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60), int mountNsOf = 0);

// Runs a program that puts itself in the background (libvirtd -d): its output goes to
// /dev/null, so a daemon that keeps the descriptors open cannot hold us; returns its status.
int RunDaemonizing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

void SleepBriefly();

// Polls condition every 100 ms until it holds or the time is up; returns its last value.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        SleepBriefly();
    }
}

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace orv::realstack

#endif
