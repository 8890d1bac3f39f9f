/*
 * Sends requests to a running orvd and checks both the reply text and where the kernel then lets
 * the guests' threads run. Each test first calls PlaceTwoGuests, which starts two guests and the
 * daemon and waits for a settled placement. That gives a known starting point, so a later
 * difference can be put down to the request.
 */
#include <map>

#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

using namespace std::chrono_literals;

// Every thread of every guest and the CPUs the kernel allows it.
std::map<pid_t, CpuSet> Snapshot(const std::vector<const Guest*>& guests) {
    std::map<pid_t, CpuSet> all;
    for (const Guest* guest : guests) {
        for (const auto& [tid, name] : ThreadNames(guest->pid)) {
            all[tid] = AllowedCpus(guest->pid, tid);
        }
    }
    return all;
}

class Requests : public RealStackTest {
protected:
    // Two guests of two vCPUs fill node 0 of the two-node host, one cluster each.
    void PlaceTwoGuests() {
        // The pointer is used after the second Start as well, so Guests must keep a guest's
        // address stable when another is added.
        a_ = &guests_->Start({"orvrsa", "4e0a0000-0000-4000-8000-0000000000a1", 2});
        b_ = &guests_->Start({"orvrsb", "4e0a0000-0000-4000-8000-0000000000b2", 2});
        StartOrvd("realstack.host");
        ASSERT_TRUE(WaitUntil([&] { return WholeClustersOfNode0(); }, kPlacementTimeout)) << Describe(*a_) << "\n"
                                                                                          << Describe(*b_) << "\n"
                                                                                          << orvd_->Log();
        for (const Guest* guest : {a_, b_}) {
            ASSERT_TRUE(WaitForOtherThreadsOn(*guest, AllVcpuCpus(*guest))) << Describe(*guest);
        }
    }

    bool WholeClustersOfNode0() const {
        // Either guest may get either cluster, but not a mix: vCPUs on 0 and 2 fail, although each
        // has a CPU of its own.
        CpuSet first{0, 1};
        CpuSet second{2, 3};
        CpuSet cpusA = AllVcpuCpus(*a_);
        CpuSet cpusB = AllVcpuCpus(*b_);
        return OneCpuEach(VcpuCpus(*a_)) && OneCpuEach(VcpuCpus(*b_)) &&
               ((cpusA == first && cpusB == second) || (cpusA == second && cpusB == first));
    }

    const Guest* a_ = nullptr;
    const Guest* b_ = nullptr;
};

TEST_F(Requests, ReassignAllPlacesEveryGuestAgain) {
    PlaceTwoGuests();
    CommandResult reply = orvd_->Orvctl({"opt", "reassign", "-s", "all"});
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.output.rfind("\"retCode\":0,\"retMsg\":\"ReAssign success.\"\n", 0), 0u) << reply.output;
    // Checked without waiting, so the vCPUs must already be in place when the reply arrives; only
    // the other threads are given time.
    EXPECT_TRUE(WholeClustersOfNode0()) << Describe(*a_) << "\n" << Describe(*b_);
    for (const Guest* guest : {a_, b_}) {
        EXPECT_TRUE(WaitForOtherThreadsOn(*guest, AllVcpuCpus(*guest))) << Describe(*guest);
    }
}

// This kernel has no dynamic-affinity feature: the daemon rolls the policy back and the
// placement stays exactly as it was.
TEST_F(Requests, DynamicAffinityOnThisKernelRollsBackAndKeepsThePlacement) {
    PlaceTwoGuests();
    std::map<pid_t, CpuSet> before = Snapshot({a_, b_});
    CommandResult reply = orvd_->Orvctl({"set", "config", "-sp", "dynamicAffinity"});
    // The refusal shows in the reply's retCode 1, while orvctl itself still exits with 0.
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.output.rfind("\"retCode\":1,\"retMsg\":\"SetConfig failed, Failed to set the new configuration. "
                                 "Rollback to original configuration\"\n",
                                 0),
              0u)
        << reply.output;
    // Compares thread by thread: two vCPUs that swapped their CPUs would fail here, although the
    // guest's CPUs as a whole stayed the same.
    EXPECT_EQ(Snapshot({a_, b_}), before) << Describe(*a_) << "\n" << Describe(*b_);
    CommandResult query = orvd_->Orvctl({"query", "affinity", "-s", "all"});
    EXPECT_NE(query.output.find("\"name\":orvrsa,"), std::string::npos) << query.output;
}

}  // namespace
}  // namespace orv::realstack
