// The scheduling policy is replaced on one thread while others read it: every read is one whole value.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvd/arg_parse/orvd_arg_parse.h"

namespace orv::test {
namespace {

using sched::Args;

class SchedPolicyAccess : public ::testing::Test {
protected:
    void TearDown() override { Args::SetSchedPolicy("affinity"); }
};

TEST_F(SchedPolicyAccess, ReadGivesWhatWasSet) {
    Args::SetSchedPolicy("dynamicAffinity");
    EXPECT_EQ(Args::GetSchedPolicy(), "dynamicAffinity");
    EXPECT_EQ(Args::schedPolicy, "dynamicAffinity");
    Args::SetSchedPolicy("");
    EXPECT_EQ(Args::GetSchedPolicy(), "");
}

// Long texts live outside the string object, so a torn read would show a mixed or freed text
// (and ThreadSanitizer reports the race itself).
TEST_F(SchedPolicyAccess, ConcurrentReadsNeverSeeAHalfWrittenPolicy) {
    const std::string first(64, 'a');
    const std::string second = "dynamicAffinity" + std::string(100, 'b');
    Args::SetSchedPolicy(first);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string seen = Args::GetSchedPolicy();
                if (seen != first && seen != second) {
                    torn.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        Args::SetSchedPolicy(i % 2 == 0 ? second : first);
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orv::test
