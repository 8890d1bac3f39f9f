// VMs that leave without a stop event the daemon follows: QEMU killed or crashed, a migration away,
// a save, a stop nobody was told of, a stop while libvirt was down. The five-second pass gives their
// CPUs back and compacts the others into them; a VM started again under its UUID is placed anew;
// a VM that a start event placed while a pass was scanning is never taken for gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"

namespace {

using namespace orv::test;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string RELEASED = "INFO Release vm whose qemu process is gone. uuid=";

// Both VMs on node 0 (CPUs 0-7), so that b sits right behind a in cluster 0.
simhost::Vm StartOnNodeZero(const std::string& name, const std::string& uuid = "") {
    simhost::VmSpec spec;
    spec.name = name;
    spec.vcpus = 2;
    spec.pin = "0-7";
    spec.emulatorPin = "0-7";
    spec.uuid = uuid;
    return simhost::StartVm(spec);
}

bool On(const simhost::Vm& vm, const std::vector<int>& cpus) {
    for (size_t v = 0; v < cpus.size(); ++v) {
        if (VcpuCpus(vm, static_cast<int>(v)) != std::set<int>{cpus[v]}) {
            return false;
        }
    }
    return true;
}

// a on CPUs 0-1 and b on 2-3, each placed by its start event.
struct TwoPlacedVms {
    RunningOrvd orvd;
    simhost::Vm a;
    simhost::Vm b;

    void Start() {
        ASSERT_TRUE(orvd.WaitServing()) << DaemonLogText();
        a = StartOnNodeZero("a");
        ASSERT_TRUE(Eventually([&] { return On(a, {0, 1}); })) << DaemonLogText();
        b = StartOnNodeZero("b");
        ASSERT_TRUE(Eventually([&] { return On(b, {2, 3}); })) << DaemonLogText();
    }
};

struct Leaving {
    const char* name;
    simhost::StopHow how;
    bool libvirtDown;  // from before the stop until the release was seen
};

void PrintTo(const Leaving& l, std::ostream* os) {
    *os << l.name;
}

class LeavingVm : public FaultTestWithParam<Leaving> {};

// No later than the second pass after a has gone, the model has forgotten a (also while libvirt is
// down) and says so once; b then slides into a's CPUs (its cgroup directory is found through libvirt).
TEST_P(LeavingVm, GivesItsCpusBackToTheNextPass) {
    TwoPlacedVms host;
    ASSERT_NO_FATAL_FAILURE(host.Start());
    const size_t passesBefore = PassesCompleted();
    if (GetParam().libvirtDown) {
        simhost::LibvirtDown();
    }
    simhost::StopVm(host.a.name, GetParam().how);
    ASSERT_TRUE(Eventually([&] { return LogHas(RELEASED + host.a.uuid); })) << DaemonLogText();
    EXPECT_LE(PassesCompleted(), passesBefore + 2) << "released by a later pass than the next one";
    EXPECT_THAT(Request("queryaffinity;scope:all"), Not(HasSubstr(host.a.uuid)));
    simhost::LibvirtUp();
    ASSERT_TRUE(Eventually([&] { return On(host.b, {0, 1}); })) << DaemonLogText();
    EXPECT_EQ(BookedCpus(host.b), (std::map<int, int>{{0, 0}, {1, 1}}));
    EXPECT_EQ(CountLogLines(RELEASED + host.a.uuid), 1U);
    EXPECT_EQ(host.orvd.Stop(), 0);
    ExpectLibvirtPinning(host.b);
}

INSTANTIATE_TEST_SUITE_P(Untracked, LeavingVm,
                         ::testing::Values(Leaving{"QemuKilled", simhost::StopHow::Failed, false},
                                           Leaving{"Crashed", simhost::StopHow::Crashed, false},
                                           Leaving{"MigratedAway", simhost::StopHow::Migrated, false},
                                           Leaving{"Saved", simhost::StopHow::Saved, false},
                                           Leaving{"WithoutAnyEvent", simhost::StopHow::Vanished, false},
                                           Leaving{"StoppedWhileLibvirtIsDown", simhost::StopHow::Destroy, true}),
                         [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

int QueriedTgid(const simhost::Vm& vm) {
    const std::string reply = Request("queryaffinity;scope:" + vm.uuid);
    std::smatch match;
    static const std::regex TGID(R"("tgid":(-?\d+))");
    return std::regex_search(reply, match, TGID) ? std::stoi(match[1]) : 0;
}

std::set<int> QueriedThreads(const simhost::Vm& vm) {
    const std::string reply = Request("queryaffinity;scope:" + vm.uuid);
    static const std::regex PID(R"("pid":(-?\d+))");
    std::set<int> pids;
    for (std::sregex_iterator it(reply.begin(), reply.end(), PID), end; it != end; ++it) {
        pids.insert(std::stoi((*it)[1]));
    }
    return pids;
}

struct StartedAgain {
    const char* name;
    // While a stops and starts again: no event reaches the daemon, a pass must place it. Otherwise
    // the passes are held meanwhile, and the start event alone must place it.
    bool libvirtDown;
};

void PrintTo(const StartedAgain& s, std::ostream* os) {
    *os << s.name;
}

class VmStartedAgain : public FaultTestWithParam<StartedAgain> {};

// a leaves unseen and runs again under its UUID in a new QEMU process: it is placed as a new VM,
// and the query shows the new process and threads, however the daemon learns of it.
TEST_P(VmStartedAgain, IsPlacedAsANewVmWithItsNewThreads) {
    TwoPlacedVms host;
    ASSERT_NO_FATAL_FAILURE(host.Start());
    const bool down = GetParam().libvirtDown;
    if (down) {
        simhost::LibvirtDown();
    } else {
        simhost::SetFault("hold-domain-list");
        ASSERT_TRUE(Eventually([] { return simhost::DomainListHeld(); }));
    }
    simhost::StopVm(host.a.name, down ? simhost::StopHow::Destroy : simhost::StopHow::Vanished);
    const simhost::Vm again = StartOnNodeZero("a", host.a.uuid);
    ASSERT_NE(again.pid, host.a.pid);
    const auto placedAnew = [&] { return Placed(again) && QueriedTgid(again) == again.pid; };
    if (!down) {
        ASSERT_TRUE(Eventually(placedAnew)) << DaemonLogText();
        simhost::SetFault("hold-domain-list", false);
    }
    simhost::LibvirtUp();
    ASSERT_TRUE(Eventually(placedAnew)) << DaemonLogText();

    std::set<int> threads;
    for (const auto& [vcpu, tid] : again.vcpuTids) {
        threads.insert(tid);
    }
    EXPECT_EQ(QueriedThreads(again), threads);
    EXPECT_EQ(BookedCpus(again).size(), 2U);
    ExpectBookingsMatchTheFiles({again, host.b});
    EXPECT_EQ(CountLogLines(RELEASED + host.a.uuid), 1U);
    // The held scan listed a before it started again, and drops it from the VM cache until the next
    // scan, which the restore at the stop needs.
    const size_t passes = PassesCompleted();
    ASSERT_TRUE(Eventually([&] { return PassesDone(passes + 2); }));
    EXPECT_EQ(host.orvd.Stop(), 0);
    ExpectLibvirtPinning(again);
}

INSTANTIATE_TEST_SUITE_P(UnderItsUuid, VmStartedAgain,
                         ::testing::Values(StartedAgain{"ItsStartEventArrives", false},
                                           StartedAgain{"WhileLibvirtIsDown", true}),
                         [](const ::testing::TestParamInfo<StartedAgain>& info) {
                             return std::string(info.param.name);
                         });

// A pass held between its libvirt listing and its lock: a VM that a start event placed meanwhile is
// not among the pass's VMs, yet it runs, and keeps its CPUs through that pass and the next.
TEST(LiveVmMissingFromAScan, IsNotReleased) {
    TwoPlacedVms host;
    ASSERT_NO_FATAL_FAILURE(host.Start());
    simhost::SetFault("hold-domain-list");
    ASSERT_TRUE(Eventually([] { return simhost::DomainListHeld(); }, 30s));
    const simhost::Vm late = StartOnNodeZero("late");
    ASSERT_TRUE(Eventually([&] { return On(late, {4, 5}); })) << DaemonLogText();
    const size_t passesBefore = PassesCompleted();
    simhost::SetFault("hold-domain-list", false);
    ASSERT_TRUE(Eventually([&] { return PassesDone(passesBefore + 2); })) << DaemonLogText();

    EXPECT_TRUE(On(late, {4, 5}));
    EXPECT_EQ(BookedCpus(late), (std::map<int, int>{{0, 4}, {1, 5}}));
    EXPECT_THAT(DaemonLogText(), Not(HasSubstr("Release vm whose qemu process is gone.")));
    ExpectBookingsMatchTheFiles({host.a, host.b, late});
    EXPECT_EQ(host.orvd.Stop(), 0);
}

}  // namespace
