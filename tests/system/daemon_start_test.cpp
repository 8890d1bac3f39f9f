/*
 * Starts the real orvd, whose path comes from the command line, and checks its first log lines,
 * its answer to signals and its exit status. Each test first enters a mount namespace with an
 * empty /var/log, so logs neither reach the machine nor carry over from the test before. It then
 * waits for a known line, as a signal sent earlier could arrive before the handlers exist, and
 * finally signals the daemon and reaps it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "daemon_process.h"

using namespace std::chrono_literals;
using orv::test::DaemonProcess;

namespace {

// Set by main before the tests run.
std::string g_orvd;

class DaemonStartTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why = orv::test::EnterFreshLogNamespace();
        if (!why.empty()) {
            // Skipping in SetUp keeps the test body from running, so without root no daemon writes
            // to the real log directory.
            GTEST_SKIP() << why;
        }
    }
};

// Waits until start-up has passed the logger, which is the first thing it does.
void WaitUntilLogging(DaemonProcess& daemon) {
    ASSERT_TRUE(daemon.WaitForOutput("Start to init log module, path=/var/log/orv/orvd.log\n", 60s)) << daemon.Stdout();
    // The file follows the line on standard output; a loaded, sanitized run can take seconds to create it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // FileMode gives 0 while the file is missing. Running out of time is not reported here.
    while (orv::test::FileMode("/var/log/orv/orvd.log") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(DaemonStartTest, CreatesLogAndStopsCleanlyOnSigterm) {
    DaemonProcess daemon(g_orvd, {"start", "server"});
    WaitUntilLogging(daemon);
    EXPECT_EQ(orv::test::FileMode("/var/log/orv"), 0750u);
    EXPECT_EQ(orv::test::FileMode("/var/log/orv/orvd.log"), 0640u);
    daemon.Signal(SIGTERM);
    // Wait turns death by a signal into 128 plus its number, 143 for SIGTERM, so 0 means the
    // daemon caught it and exited by itself.
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Stdout() << daemon.Stderr();
    EXPECT_NE(daemon.Stdout().find("Received signal 15\n"), std::string::npos) << daemon.Stdout();
}

TEST_F(DaemonStartTest, SigintAlsoStops) {
    DaemonProcess daemon(g_orvd, {"start", "server"});
    WaitUntilLogging(daemon);
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Stdout() << daemon.Stderr();
    EXPECT_NE(daemon.Stdout().find("Received signal 2\n"), std::string::npos);
}

TEST_F(DaemonStartTest, SigpipeIsReportedAndIgnored) {
    DaemonProcess daemon(g_orvd, {"start", "server"});
    WaitUntilLogging(daemon);
    daemon.Signal(SIGPIPE);
    EXPECT_TRUE(daemon.WaitForOutput("Received signal 13\nSIGPIPE signal received, ignore it.\n", 60s))
        << daemon.Stdout();
    // Leaves time for a late death to show before Running looks.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(daemon.Running());
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
}

// The signal arrives while start-up is still running: start-up goes on to its end,
// then the daemon stops in order.
TEST_F(DaemonStartTest, SigtermDuringStartUpLetsStartUpFinish) {
    DaemonProcess daemon(g_orvd, {"start", "server"});
    // Does not wait for the log file as the other tests do, so that the signal lands early in
    // start-up.
    ASSERT_TRUE(daemon.WaitForOutput("Start to init log module, path=/var/log/orv/orvd.log\n", 60s));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Stdout() << daemon.Stderr();
    EXPECT_NE(daemon.Stdout().find("Received signal 15\n"), std::string::npos) << daemon.Stdout();
    EXPECT_NE(daemon.Stdout().find("Success to set config\n"), std::string::npos) << daemon.Stdout();
    std::ifstream in("/var/log/orv/orvd.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("]Success to set config before start server\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("][ERROR]["), std::string::npos) << log;
}

std::string ReadLog() {
    // A missing file reads as empty text, so this can be polled before the log exists.
    std::ifstream in("/var/log/orv/orvd.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every write of the signal handler raises SIGPIPE again; a handler that kept writing would feed
// itself for ever, never let start-up finish and never see the SIGTERM.
TEST_F(DaemonStartTest, StdoutPipeWithoutReaderNeitherStallsStartUpNorTheStop) {
    DaemonProcess daemon(g_orvd, {"start", "server"}, true);
    bool started = false;
    // Standard output has no reader here, so progress is read from the log file, for at least 30 s
    // (3000 times 10 ms).
    for (int i = 0; i < 3000 && !started; ++i) {
        started = ReadLog().find("]Success to set config before start server\n") != std::string::npos;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started) << ReadLog();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << ReadLog();
}

TEST(DaemonStartFailure, UncreatableLogDirectoryExitsOne) {
    std::string why = orv::test::EnterFreshLogNamespace(true);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    DaemonProcess daemon(g_orvd, {"start", "server"});
    EXPECT_EQ(daemon.Wait(30s), 1);
    EXPECT_EQ(daemon.Stdout(),
              "Start to init log module, path=/var/log/orv/orvd.log\nFailed to init log module, ret=1\n");
    // A match at position 0 checks the beginning only; the system's reason after it may vary.
    EXPECT_EQ(daemon.Stderr().rfind("Failed to create log directory: ", 0), 0u) << daemon.Stderr();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has removed its own options by now, so the first argument left is the path.
    if (argc < 2) {
        fprintf(stderr, "usage: %s [gtest options] PATH_TO_ORVD\n", argv[0]);
        return 2;
    }
    g_orvd = argv[1];
    return RUN_ALL_TESTS();
}
