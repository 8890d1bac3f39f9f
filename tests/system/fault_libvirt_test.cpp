// libvirt goes down and comes back while orvd runs: between events and across a five-second
// pass. orvd reconnects, registers its event callback again, and a VM started afterwards is
// placed by its own event; what was placed before stays placed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "fault_support.h"

namespace {

using namespace orv::test;

// Counts lines that begin with the event text. rfind(text, 0) == 0 is a starts-with test, needed
// because the line goes on after this text and would not equal it. The test compares two of these
// counts, so events from before the fault do not matter.
size_t EventsReceived() {
    size_t n = 0;
    for (const std::string& line : DaemonLogLines()) {
        n += line.rfind("INFO Receive domain event.", 0) == 0 ? 1 : 0;
    }
    return n;
}

// The restart cases take this count first and then wait for it to grow: with 1 pass logged, they
// wait for the second start line, not for the one already there.
size_t PassesStarted() {
    return CountLogLines("INFO Start compaction.");
}

// One way to take libvirt away. inject runs on the test's own thread and comes back after its last
// LibvirtUp or LibvirtRestart, so the test goes on with libvirt up again. The name becomes part of
// the test name, where gtest takes letters and digits.
struct LibvirtFault {
    const char* name;
    std::function<void()> inject;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const LibvirtFault& f, std::ostream* os) {
    *os << f.name;
}

class LibvirtFaultTest : public FaultTestWithParam<LibvirtFault> {};

TEST_P(LibvirtFaultTest, OrvdReconnectsAndPlacesTheNextVmByItsEvent) {
    simhost::Vm before = StartVm("before", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    // The fault has to hit a settled daemon: "before" is placed and one pass is over, so a
    // placement that is missing later was lost through the fault.
    ASSERT_TRUE(Eventually([&] { return Placed(before) && PassesDone(1); })) << DaemonLogText();

    GetParam().inject();

    // The listener notices the dead connection within its next iteration, or after its
    // 5-second retry when libvirt was still down: wait until it has registered again.
    ASSERT_TRUE(Eventually([] { return CountLogLines("WARN Libvirt connect is not alive, try to Reconnect.") > 0; }));
    // The warning tells that the dead connection was noticed, not that the callback is registered.
    // Six seconds outlast one 5-second retry. A VM started sooner could send its event while no
    // callback is there to take it.
    std::this_thread::sleep_for(6s);
    // Taken after the wait and before the VM starts, so that the growth checked below comes from a
    // callback registered after the fault.
    const size_t events = EventsReceived();
    simhost::Vm after = StartVm("after", 3);
    // Checked apart from the placement: a VM that gets its CPUs in some other way, such as by a
    // pass, must not hide that its event did not arrive.
    EXPECT_TRUE(Eventually([&] { return EventsReceived() > events; })) << "no event after the reconnect\n"
                                                                       << DaemonLogText();
    EXPECT_TRUE(Eventually([&] { return Placed(after); })) << DaemonLogText();
    // Checked without waiting, since the fault should not have touched this placement in the first
    // place.
    EXPECT_TRUE(Placed(before));
    EXPECT_FALSE(LogHas("ERROR Failed to listen vm event")) << DaemonLogText();
    EXPECT_TRUE(orvd.Process().Running());
    EXPECT_EQ(orvd.Stop(), 0);
    ExpectLibvirtPinning(before);
    ExpectLibvirtPinning(after);
}

// Without libvirt the stop cannot find the VMs' cgroup directories: they stay as orvd placed them,
// the log says how many, and "opt recover" puts libvirt's pinning back once libvirt is up.
TEST_F(FaultTest, LibvirtDownAtTheStopLeavesTheVmsPlacedAndSaysHowMany) {
    simhost::Vm web = StartVm("web", 2);
    simhost::Vm db = StartVm("db", 3);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([&] { return Placed(web) && Placed(db) && PassesDone(1); })) << DaemonLogText();
    const std::map<std::string, std::string> placed = simhost::CpusetFiles();

    simhost::LibvirtDown();
    EXPECT_EQ(orvd.Stop(), 0);
    EXPECT_EQ(simhost::CpusetFiles(), placed);
    EXPECT_EQ(CountLogLines("WARN Get vm cgroup path failed."), 2U) << DaemonLogText();
    EXPECT_EQ(CountLogLines("WARN Recover found no cgroup directory for 2 vm(s): libvirt's pinning was not written "
                            "back to them."),
              1U)
        << DaemonLogText();

    simhost::LibvirtUp();
    DaemonProcess recover(ORV_ORVCTL_PATH, {"opt", "recover"});
    EXPECT_EQ(recover.Wait(60s), 0) << recover.Stdout() << recover.Stderr();
    ExpectLibvirtPinning(web);
    ExpectLibvirtPinning(db);
}

INSTANTIATE_TEST_SUITE_P(Faults, LibvirtFaultTest,
                         ::testing::Values(LibvirtFault{"RestartBetweenEvents", [] { simhost::LibvirtRestart(); }},
                                           LibvirtFault{"DownAndUpBetweenEvents",
                                                        [] {
                                                            simhost::LibvirtDown();
                                                            // One second is shorter than the pass interval and
                                                            // the listener's retry, so this outage can be over
                                                            // before either comes round.
                                                            std::this_thread::sleep_for(1s);
                                                            simhost::LibvirtUp();
                                                        }},
                                           LibvirtFault{"DownAcrossAFiveSecondPass",
                                                        [] {
                                                            // Read before libvirt goes down, so a pass that
                                                            // starts right after LibvirtDown already counts as
                                                            // the one waited for.
                                                            const size_t passes = PassesStarted();
                                                            simhost::LibvirtDown();
                                                            Eventually([passes] { return PassesStarted() > passes; });
                                                            // Keeps libvirt down for another half second after
                                                            // the pass has logged its start, so that the pass
                                                            // works against a dead connection and not just its
                                                            // first line.
                                                            std::this_thread::sleep_for(500ms);
                                                            simhost::LibvirtUp();
                                                        }},
                                           LibvirtFault{"RestartAsAPassStarts",
                                                        [] {
                                                            const size_t passes = PassesStarted();
                                                            // Ten seconds cover a whole five-second interval
                                                            // plus the pass itself. The restart follows as soon
                                                            // as the start line is seen, while that pass may
                                                            // still be asking libvirt.
                                                            Eventually([passes] { return PassesStarted() > passes; },
                                                                       10s);
                                                            simhost::LibvirtRestart();
                                                        }},
                                           LibvirtFault{"ThreeRestartsInARow",
                                                        [] {
                                                            for (int i = 0; i < 3; ++i) {
                                                                simhost::LibvirtRestart();
                                                                // The three pauses add up to 450 ms, so a later
                                                                // restart can break a connection that was only just
                                                                // made again.
                                                                std::this_thread::sleep_for(150ms);
                                                            }
                                                        }},
                                           // Restarts close enough to land between a reconnect and its registration.
                                           LibvirtFault{"RestartStorm",
                                                        [] {
                                                            for (int i = 0; i < 100; ++i) {
                                                                simhost::LibvirtRestart();
                                                                // 100 pauses of 20 ms make about two seconds of
                                                                // restarts. The short gap gives many chances to hit
                                                                // the step between connecting and registering, which
                                                                // no single delay could be sure to meet.
                                                                std::this_thread::sleep_for(20ms);
                                                            }
                                                        }}),
                         [](const ::testing::TestParamInfo<LibvirtFault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
