#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

using namespace std::chrono_literals;

// CAP_DAC_OVERRIDE (1) and CAP_FOWNER (3), as /proc prints a capability set.
constexpr const char* kPermitted = "000000000000000a";
constexpr const char* kNone = "0000000000000000";

class Capabilities : public RealStackTest {};

// Once the guest is placed nothing is written until something changes, so every look at the
// threads falls between writes: none may hold an effective capability then.
TEST_F(Capabilities, PermittedAreExactlyDacOverrideAndFownerNoneEffectiveBetweenWrites) {
    const Guest& a = guests_->Start({"orvrsa", "ca9a0000-0000-4000-8000-0000000000a1", 2});
    OrvdRun& orvd = StartOrvd("realstack.host");
    ASSERT_TRUE(WaitForVcpusOn(a, {0, 1})) << Describe(a) << "\n" << orvd.Log();
    ASSERT_TRUE(WaitForOtherThreadsOn(a, {0, 1})) << Describe(a);
    size_t threadsSeen = 0;
    for (int look = 0; look < 20; ++look) {
        std::map<pid_t, std::string> threads = ThreadNames(orvd.Pid());
        ASSERT_FALSE(threads.empty());
        threadsSeen = std::max(threadsSeen, threads.size());
        for (const auto& [tid, name] : threads) {
            EXPECT_EQ(ThreadStatusField(orvd.Pid(), tid, "CapPrm"), kPermitted) << tid << " " << name;
            EXPECT_EQ(ThreadStatusField(orvd.Pid(), tid, "CapEff"), kNone) << tid << " " << name;
            EXPECT_EQ(ThreadStatusField(orvd.Pid(), tid, "CapInh"), kNone) << tid << " " << name;
        }
        SleepBriefly();
    }
    // The main, listener, event-handler and compaction threads.
    EXPECT_GE(threadsSeen, 4u);
}

}  // namespace
}  // namespace orv::realstack
