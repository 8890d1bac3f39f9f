/*
 * Checks that start-up and shutdown of the argument settings both refuse an unknown scheduling
 * policy with status 1. The policy is a static value shared by the whole process, so a fixture
 * restores it after each test.
 */
#include "orvd/arg_parse/orvd_arg_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

using orv::sched::Args;

namespace {

// Policies that need no kernel file; the kernel switches themselves run in the simulated host.
class ArgsPolicyTest : public testing::Test {
protected:
    // Runs even when an assertion fails, so a bad policy never reaches the next test.
    void TearDown() override { Args::schedPolicy = "affinity"; }
};

TEST_F(ArgsPolicyTest, InvalidPolicyIsRejectedByInitAndDeInit) {
    orv::test::LogCapture log;
    Args::schedPolicy = "foo";
    EXPECT_EQ(Args::Init(), 1U);
    EXPECT_EQ(Args::DeInit(), 1U);
    EXPECT_EQ(Args::schedPolicy, "foo");
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{"Scheduler policy is invalid. current=foo",
                                                               "Scheduler policy is invalid. current=foo"}));
    std::vector<std::string> lines = log.Lines();
    // Guards the two index accesses below. Both messages are identical, so only the function name
    // in each line's prefix tells which call logged it.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("][Init]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("][DeInit]"), std::string::npos) << lines[1];
}

TEST_F(ArgsPolicyTest, PolicyComparisonIsExact) {
    orv::test::LogCapture log;
    // These differ from a valid name by a capital, by a missing capital and by a trailing blank,
    // so ignoring case or trimming would let one through.
    for (const char* policy : {"Affinity", "dynamicaffinity", "affinity "}) {
        Args::schedPolicy = policy;
        EXPECT_EQ(Args::Init(), 1U) << policy;
    }
}

}  // namespace
