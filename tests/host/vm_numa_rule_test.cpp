/*
 * Checks, without connecting to libvirt, the two rules that put a set of pinned CPUs into NUMA
 * terms: which nodes the CPUs belong to, and whether they are exactly one whole node.
 */
#include <gtest/gtest.h>

#include <set>

#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"

namespace orv::sched::acquire {
namespace {

// The reference host: node 0 holds CPUs 0-7, node 1 CPUs 8-15.
class NumaRuleTest : public ::testing::Test {
protected:
    // Both rules are judged against the host's topology, so it has to exist before the first case
    // runs.
    static void SetUpTestSuite() { CpuHelper::GetInstance().GenCpuTopology(); }
};

struct NumaRangeCase {
    const char* name;
    std::set<uint16_t> cpus;
    std::set<uint16_t> numas;
    bool wholeNode;
};

class NumaRangeTest : public NumaRuleTest, public ::testing::WithParamInterface<NumaRangeCase> {};

TEST_P(NumaRangeTest, PinnedCpusGiveTheirNodesAndWholeNodePinningIsRecognised) {
    const NumaRangeCase& c = GetParam();
    EXPECT_EQ(LibvirtHelper::GetCpuInNumaRange(c.cpus), c.numas);
    EXPECT_EQ(LibvirtHelper::IsVcpuPinNuma(c.cpus), c.wholeNode);
}

// An unknown CPU adds no node but still spoils a whole-node match: 8-15 plus 40 gives node 1 and
// false. Two complete nodes are not one whole node either, and an empty set gives no nodes and
// false.
INSTANTIATE_TEST_SUITE_P(
    ReferenceHost, NumaRangeTest,
    ::testing::Values(NumaRangeCase{"WholeNodeZero", {0, 1, 2, 3, 4, 5, 6, 7}, {0}, true},
                      NumaRangeCase{"WholeNodeOne", {8, 9, 10, 11, 12, 13, 14, 15}, {1}, true},
                      NumaRangeCase{"PartOfANode", {0, 1, 2, 3}, {0}, false},
                      NumaRangeCase{
                          "BothWholeNodes", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0, 1}, false},
                      NumaRangeCase{"ARangeAcrossNodes", {6, 7, 8, 9}, {0, 1}, false},
                      NumaRangeCase{"NodeOneAndAnUnknownCpu", {8, 9, 10, 11, 12, 13, 14, 15, 40}, {1}, false},
                      NumaRangeCase{"UnknownCpusOnly", {40, 41}, {}, false}, NumaRangeCase{"NoCpu", {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::sched::acquire
