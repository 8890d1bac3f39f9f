// SIGTERM at random (seeded) moments: during start-up, during a five-second pass and during a
// request. orvd exits with 0, every VM's libvirt pinning is back in its cpuset files, and no
// orvd process or thread is left.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "fault_support.h"

namespace {

using namespace orv::test;

enum class Moment { StartUp, Pass, Request };

// The moment picks what the test waits for before it signals, and the seed picks the random delay
// after that. A failing case can be run again with the same delay.
struct SignalCase {
    const char* name;
    Moment moment;
    unsigned seed;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

// Processes of the host whose name is orvd (a thread left would keep its process).
int OrvdProcesses() {
    // Entries of /proc that are no process have no comm file, so getline fails and they add 0. The
    // kernel cuts comm at 15 characters, which leaves "orvd" whole for an exact comparison.
    int n = 0;
    DIR* proc = opendir("/proc");
    for (dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string name;
        n += std::getline(comm, name) && name == "orvd" ? 1 : 0;
    }
    closedir(proc);
    return n;
}

class SignalFaultTest : public FaultTestWithParam<SignalCase> {};

TEST_P(SignalFaultTest, ExitsWithZeroAndRestoresEveryPinning) {
    const SignalCase& c = GetParam();
    std::mt19937 rng(c.seed);
    simhost::Vm one = StartVm("one", 2);
    simhost::Vm two = StartVm("two", 3);
    RunningOrvd orvd;
    // Declared before the thread that reads it by reference, and cleared before the join.
    std::atomic<bool> asking{false};
    std::thread client;
    switch (c.moment) {
        case Moment::StartUp:
            // 0 to 299 ms, without waiting for the socket first, so the signal can land on any
            // step of the start-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            break;
        case Moment::Pass: {
            ASSERT_TRUE(orvd.WaitServing());
            // Counted first, so the signal follows the start of a new pass and not one that ended
            // long ago. The delay below is at most 2999 microseconds, to stay close to that start.
            const size_t passes = CountLogLines("INFO Start compaction.");
            ASSERT_TRUE(Eventually([passes] { return CountLogLines("INFO Start compaction.") > passes; }, 60s));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            break;
        }
        case Moment::Request:
            ASSERT_TRUE(orvd.WaitServing());
            // Set before the thread starts, or its loop could end before the first request.
            asking = true;
            client = std::thread([&asking] {
                while (asking.load()) {
                    // The replies are ignored, because a request that meets the stop may get none.
                    Request("optreassign;scope:all");
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
            break;
    }
    // The client is still asking while orvd stops. Clearing the flag first would let the last
    // request end before the signal.
    EXPECT_EQ(orvd.Stop(), 0) << orvd.Process().Stderr() << DaemonLogText();
    asking = false;
    // Just the Request cases have a thread. Joining an empty std::thread throws, and destroying a
    // running one terminates the test program.
    if (client.joinable()) {
        client.join();
    }
    ExpectLibvirtPinning(one);
    ExpectLibvirtPinning(two);
    EXPECT_EQ(OrvdProcesses(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SignalFaultTest,
    ::testing::Values(SignalCase{"StartUpSeed1", Moment::StartUp, 1}, SignalCase{"StartUpSeed2", Moment::StartUp, 2},
                      SignalCase{"StartUpSeed3", Moment::StartUp, 3}, SignalCase{"PassSeed1", Moment::Pass, 1},
                      SignalCase{"PassSeed2", Moment::Pass, 2}, SignalCase{"RequestSeed1", Moment::Request, 1},
                      SignalCase{"RequestSeed2", Moment::Request, 2}, SignalCase{"RequestSeed3", Moment::Request, 3}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
