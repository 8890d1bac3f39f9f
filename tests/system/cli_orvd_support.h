/*
 * Shared helpers for system tests that run the real orvd binary and judge it by its output and its
 * log file. LogHas and WaitForLog build on LogMessages, which reads the log file afresh on each
 * call, so they see what a running daemon has just written. OrvdCase gives a test its own log
 * directory and has to be entered before the daemon starts.
 */
#ifndef ORV_TESTS_SYSTEM_CLI_ORVD_SUPPORT_H
#define ORV_TESTS_SYSTEM_CLI_ORVD_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_child_process.h"
#include "daemon_process.h"

namespace orv::test {

inline const std::string ORVD = ORV_ORVD_PATH;
inline const std::string LOG_FILE = "/var/log/orv/orvd.log";
inline const std::string INIT_LINE = "Start to init log module, path=/var/log/orv/orvd.log\n";

// A file that cannot be opened reads as empty text, so a log not yet created simply has no
// messages.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The messages of the daemon's log, without the time, level and location prefix.
inline std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    for (const auto& line : SplitLines(ReadText(LOG_FILE))) {
        size_t end = 0;
        // Steps over four closing brackets: in "[a][b][c][d]msg" they stand at 2, 5, 8 and 11,
        // which leaves "msg". A line with fewer is kept whole.
        for (int i = 0; i < 4 && end != std::string::npos; ++i) {
            end = line.find(']', end + 1);
        }
        messages.push_back(end == std::string::npos ? line : line.substr(end + 1));
    }
    return messages;
}

inline bool LogHas(const std::string& message) {
    for (const auto& m : LogMessages()) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

// Looks before it checks the time, so a message already logged succeeds at once.
inline bool WaitForLog(const std::string& message, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!LogHas(message)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs orvd to its end with standard output on a pseudo-terminal of the given width.
inline ChildResult RunOrvdOnTerminal(const std::vector<std::string>& args, int columns = 80) {
    return RunInChild(columns, [&args]() {
        std::vector<char*> argv{const_cast<char*>(ORVD.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // execv returns only on failure.
        execv(ORVD.c_str(), argv.data());
        return 127;
    });
}

// Each case gets an empty /var/log of its own inside the simulated host.
class OrvdCase {
public:
    static void EnterFreshLog() {
        std::string why = EnterFreshLogNamespace();
        // GTEST_SKIP returns from the function it stands in, which must therefore return void.
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

}  // namespace orv::test

#endif
