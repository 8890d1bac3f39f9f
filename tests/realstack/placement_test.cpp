#include <thread>

#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

using namespace std::chrono_literals;

// 2 NUMA nodes (CPUs 0-3, 4-7) of clusters of two CPUs.
constexpr const char* kTwoNodes = "realstack.host";

std::string ClustersOfFour() {
    return TestPrograms().hostsDir + "/clusters-of-four.host";
}

const CpuSet kNode0{0, 1, 2, 3};
const CpuSet kNode1{4, 5, 6, 7};

// The first n CPUs of the node: packed from the start of whole clusters.
CpuSet FirstCpus(const CpuSet& node, size_t n) {
    CpuSet first;
    for (auto it = node.begin(); it != node.end() && first.size() < n; ++it) {
        first.insert(*it);
    }
    return first;
}

class Placement : public RealStackTest {};

// A guest of 3 vCPUs and one of 2 cannot share a node of 4 CPUs: each fills its own node from
// its first CPU. Which node each gets depends on the order orvd meets them, so the test reads
// the node from the kernel's view and checks the rest against it.
TEST_F(Placement, GuestsRunningBeforeStartUpArePackedPerNode) {
    const Guest& a = guests_->Start({"orvrsa", "5a1f0000-0000-4000-8000-0000000000a1", 3});
    const Guest& b = guests_->Start({"orvrsb", "5a1f0000-0000-4000-8000-0000000000b2", 2});
    StartOrvd(kTwoNodes);
    for (const Guest* guest : {&a, &b}) {
        size_t n = guest->vcpuTids.size();
        ASSERT_TRUE(WaitUntil(
            [&] {
                CpuSet cpus = AllVcpuCpus(*guest);
                return OneCpuEach(VcpuCpus(*guest)) && (cpus == FirstCpus(kNode0, n) || cpus == FirstCpus(kNode1, n));
            },
            kPlacementTimeout))
            << Describe(*guest) << "\n"
            << orvd_->Log();
        EXPECT_TRUE(WaitForOtherThreadsOn(*guest, AllVcpuCpus(*guest))) << Describe(*guest);
    }
    EXPECT_NE(*AllVcpuCpus(a).begin() < 4, *AllVcpuCpus(b).begin() < 4) << Describe(a) << "\n" << Describe(b);

    CommandResult query = orvd_->Orvctl({"query", "affinity", "-s", "all"});
    EXPECT_EQ(query.status, 0) << query.output;
    for (const Guest* guest : {&a, &b}) {
        EXPECT_NE(query.output.find("\"name\":" + guest->spec.name + ","), std::string::npos) << query.output;
        for (pid_t tid : guest->vcpuTids) {
            int cpu = *AllowedCpus(guest->pid, tid).begin();
            std::string entry = "\"pid\":" + std::to_string(tid) + ",\"cpuIdx\":" + std::to_string(cpu) + "}";
            EXPECT_NE(query.output.find(entry), std::string::npos) << entry << " missing from\n" << query.output;
        }
    }
}

// One node of two clusters of four CPUs. Guests started one after the other fill it in order;
// when the first goes, the second slides down to CPU 0, the third is pulled from the second
// cluster into the first, and the fourth slides to the second cluster's first CPU.
TEST_F(Placement, StartedGuestsArePinnedAndAStoppedOneIsCompacted) {
    StartOrvd(ClustersOfFour());
    struct Step {
        GuestSpec spec;
        CpuSet placed;
        CpuSet compacted;
    };
    // The pull takes the next cluster's groups in the order of their ids, which begin with the
    // UUID: c's comes before d's, so c is pulled first and takes the two free CPUs.
    const std::vector<Step> steps{
        {{"orvrsa", "c0a1f000-0000-4000-8000-0000000000a1", 2}, {0, 1}, {}},
        {{"orvrsb", "c0a1f000-0000-4000-8000-0000000000b2", 2}, {2, 3}, {0, 1}},
        {{"orvrsc", "c0a1f000-0000-4000-8000-0000000000c3", 2}, {4, 5}, {2, 3}},
        {{"orvrsd", "c0a1f000-0000-4000-8000-0000000000d4", 1}, {6}, {4}},
    };
    for (const Step& step : steps) {
        const Guest& guest = guests_->Start(step.spec);
        ASSERT_TRUE(WaitForVcpusOn(guest, step.placed)) << Describe(guest) << "\n" << orvd_->Log();
        EXPECT_TRUE(WaitForOtherThreadsOn(guest, step.placed)) << Describe(guest);
    }
    guests_->Destroy("orvrsa");
    for (size_t i = 1; i < steps.size(); ++i) {
        const Guest& guest = guests_->Get(steps[i].spec.name);
        EXPECT_TRUE(WaitForVcpusOn(guest, steps[i].compacted)) << Describe(guest) << "\n" << orvd_->Log();
        EXPECT_TRUE(WaitForOtherThreadsOn(guest, steps[i].compacted)) << Describe(guest);
    }
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// A guest whose QEMU is killed leaves without a stop event orvd follows (libvirt says stopped,
// failed): the next pass gives its CPUs back and compacts the others into them, and the same guest
// started again (virsh start, its UUID kept) is placed as a new one.
TEST_F(Placement, KilledGuestGivesItsCpusBackAndIsPlacedAgainWhenStarted) {
    StartOrvd(ClustersOfFour());
    const GuestSpec aSpec{"orvrsa", "d1ed0000-0000-4000-8000-0000000000a1", 2, true};
    const Guest* a = &guests_->Start(aSpec);
    ASSERT_TRUE(WaitForVcpusOn(*a, {0, 1})) << Describe(*a) << "\n" << orvd_->Log();
    const Guest& b = guests_->Start({"orvrsb", "d1ed0000-0000-4000-8000-0000000000b2", 2});
    ASSERT_TRUE(WaitForVcpusOn(b, {2, 3})) << Describe(b) << "\n" << orvd_->Log();
    const Guest& c = guests_->Start({"orvrsc", "d1ed0000-0000-4000-8000-0000000000c3", 2});
    ASSERT_TRUE(WaitForVcpusOn(c, {4, 5})) << Describe(c) << "\n" << orvd_->Log();
    const pid_t killed = a->pid;

    const size_t passesBefore = Count(orvd_->Log(), "Wait next compaction.");
    guests_->Kill("orvrsa");
    EXPECT_TRUE(WaitForVcpusOn(b, {0, 1})) << Describe(b) << "\n" << orvd_->Log();
    EXPECT_TRUE(WaitForVcpusOn(c, {2, 3})) << Describe(c) << "\n" << orvd_->Log();
    EXPECT_TRUE(WaitForOtherThreadsOn(c, {2, 3})) << Describe(c);
    EXPECT_LE(Count(orvd_->Log(), "Wait next compaction."), passesBefore + 2) << "not given back by the next pass";
    EXPECT_EQ(Count(orvd_->Log(), "Release vm whose qemu process is gone. uuid=" + aSpec.uuid), 1U) << orvd_->Log();

    a = &guests_->Start(aSpec);
    ASSERT_NE(a->pid, killed);
    EXPECT_TRUE(WaitForVcpusOn(*a, {4, 5})) << Describe(*a) << "\n" << orvd_->Log();
    EXPECT_TRUE(WaitForOtherThreadsOn(*a, {4, 5})) << Describe(*a);
    CommandResult query = orvd_->Orvctl({"query", "affinity", "-s", "orvrsa"});
    EXPECT_NE(query.output.find("\"tgid\":" + std::to_string(a->pid) + ","), std::string::npos) << query.output;
    for (pid_t tid : a->vcpuTids) {
        EXPECT_NE(query.output.find("\"pid\":" + std::to_string(tid) + ","), std::string::npos) << query.output;
    }
}

// libvirtd goes away and comes back with its guests; orvd's listener reconnects, and the start
// event of a guest started afterwards reaches it (the event handler's "Add domain info.").
TEST_F(Placement, GuestStartedAfterLibvirtdRestartIsPinnedByItsEvent) {
    if (!daemons_->OwnsLibvirtd()) {
        REALSTACK_SKIP("a libvirtd runs that this test did not start; it restarts only its own");
    }
    const Guest& a = guests_->Start({"orvrsa", "11b0d000-0000-4000-8000-0000000000a1", 2});
    StartOrvd(kTwoNodes);
    ASSERT_TRUE(WaitForVcpusOn(a, {0, 1})) << Describe(a) << "\n" << orvd_->Log();

    ASSERT_EQ(daemons_->RestartLibvirtd(), "");
    guests_->MoveThreadsIn();
    guests_->ExpectIdsFromRunningGuests();
    size_t before = orvd_->Log().size();
    // The listener retries every five seconds while libvirtd is away: once a reconnect shows,
    // a wait longer than one retry covers the listener's own.
    ASSERT_TRUE(
        WaitUntil([&] { return orvd_->Log().find("Start to get libvirt connect", before) != std::string::npos; },
                  kPlacementTimeout))
        << orvd_->Log();
    std::this_thread::sleep_for(6s);
    size_t added = Count(orvd_->Log(), "Add domain info.");

    const Guest& b = guests_->Start({"orvrsb", "11b0d000-0000-4000-8000-0000000000b2", 2});
    EXPECT_TRUE(WaitForVcpusOn(b, {2, 3})) << Describe(b) << "\n" << orvd_->Log();
    EXPECT_TRUE(WaitForOtherThreadsOn(b, {2, 3})) << Describe(b);
    EXPECT_GT(Count(orvd_->Log(), "Add domain info."), added) << orvd_->Log();
    EXPECT_TRUE(WaitForVcpusOn(a, {0, 1})) << Describe(a);
}

}  // namespace
}  // namespace orv::realstack
