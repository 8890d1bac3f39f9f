#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "discovery_sysfs.h"
#include "log_capture.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "util/dynamic_bitset.h"

namespace orv::sched::acquire {
namespace {

using orv::common::Bitset;
using orv::test::CpuTopologyFile;
using orv::test::LogCapture;
using orv::test::NodeCpulist;
using orv::test::RemoveSysfs;
using orv::test::RunAndRead;
using orv::test::WriteSysfs;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using CpuSet = std::set<uint16_t>;

std::map<uint16_t, CpuSet> ClusterCpuSets(const ClusterInfoMap& clusters) {
    std::map<uint16_t, CpuSet> sets;
    for (const auto& [id, cluster] : clusters) {
        sets[id] = cluster.cpuSet;
    }
    return sets;
}

std::vector<std::string> InfoLinesStartingWith(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Messages("INFO")) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Each case runs in a process of its own inside a fresh reference host (2 nodes, 4 clusters of 4).
class ReferenceTopology : public ::testing::Test {
protected:
    CpuHelper& helper = CpuHelper::GetInstance();
    LogCapture log;
};

TEST_F(ReferenceTopology, LoadTimeNumbersAndFourClustersOnTwoNodes) {
    EXPECT_EQ(CpuHelper::CLUSTER_CPU_NUM, 4);
    EXPECT_EQ(CpuHelper::MAX_CPU_NUM, 16);
    EXPECT_EQ(CpuHelper::Init(), 0U);

    ClusterInfoMap clusters = helper.GenCpuTopology();

    EXPECT_EQ(
        ClusterCpuSets(clusters),
        (std::map<uint16_t, CpuSet>{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}, {2, {8, 9, 10, 11}}, {3, {12, 13, 14, 15}}}));
    for (const auto& [id, cluster] : clusters) {
        EXPECT_EQ(cluster.clusterId, id);
        EXPECT_EQ(cluster.numaId, id < 2 ? 0 : 1) << "cluster " << id;
        EXPECT_EQ(cluster.cpuNum, 4);
        EXPECT_EQ(cluster.skippedCpuMask, orv::common::DynamicBitset(4)) << "no skip list: 4 off bits";
    }
    EXPECT_EQ(ClusterCpuSets(helper.GetCpuTopology()), ClusterCpuSets(clusters));
    EXPECT_EQ(helper.GetNuma2CpusetMap(),
              (std::map<uint16_t, CpuSet>{{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {8, 9, 10, 11, 12, 13, 14, 15}}}));
    std::map<uint16_t, uint16_t> cpu2Numa = helper.GetCpu2NumaIdMap();
    EXPECT_EQ(cpu2Numa.size(), 16U);
    EXPECT_EQ(cpu2Numa[7], 0);
    EXPECT_EQ(cpu2Numa[8], 1);
    EXPECT_EQ(helper.GetSmtCpuNr(), 1);
    EXPECT_THAT(InfoLinesStartingWith(log, "CpuInfoList=["), ElementsAre(EndsWith("; offlineCpuSet=[]")));
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

TEST_F(ReferenceTopology, GettersBeforeTheFirstReadAreEmpty) {
    EXPECT_THAT(helper.GetCpuTopology(), IsEmpty());
    EXPECT_THAT(helper.GetCpu2NumaIdMap(), IsEmpty());
    EXPECT_THAT(helper.GetNuma2CpusetMap(), IsEmpty());
    EXPECT_EQ(helper.GetSmtCpuNr(), 0);
}

TEST_F(ReferenceTopology, MalformedClusterIdSkipsOnlyThatCpu) {
    WriteSysfs(CpuTopologyFile(3, "cluster_id"), "-1\n");

    ClusterInfoMap clusters = helper.GenCpuTopology();

    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Input string contains non-digit characters"));
    EXPECT_EQ(helper.GetCpu2NumaIdMap().count(3), 0U);
    EXPECT_EQ(helper.GetCpu2NumaIdMap().size(), 15U);
    EXPECT_EQ(clusters.size(), 4U) << "cluster 0 still comes from its other CPUs";
    EXPECT_THAT(InfoLinesStartingWith(log, "CpuInfoList=["),
                ElementsAre(AllOf(EndsWith("; offlineCpuSet=[]"), Not(HasSubstr("\"cpuId\":3,")))));
}

TEST_F(ReferenceTopology, CpuWithoutNodeEntryFailsWithItsNumber) {
    RemoveSysfs("/sys/devices/system/cpu/cpu9/node1");

    helper.GenCpuTopology();

    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Get cpu numa id failed. cpuId=9"));
    EXPECT_EQ(helper.GetNuma2CpusetMap()[1], (CpuSet{8, 10, 11, 12, 13, 14, 15}));
}

TEST_F(ReferenceTopology, NonCpuEntriesAreIgnoredAndCpuDigitsAreTheNumber) {
    std::filesystem::create_directories("/sys/devices/system/cpu/cpufreq");
    std::filesystem::create_directories("/sys/devices/system/cpu/cpuidle");

    helper.GenCpuTopology();

    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
    EXPECT_EQ(helper.GetCpu2NumaIdMap().at(12), 1);
    EXPECT_EQ(helper.GetCpu2NumaIdMap().size(), 16U);
}

TEST_F(ReferenceTopology, UnreadableThreadSiblingsLeaveSmtZero) {
    RemoveSysfs(CpuTopologyFile(0, "thread_siblings_list"));

    helper.GenCpuTopology();

    EXPECT_EQ(helper.GetSmtCpuNr(), 0);
    EXPECT_THAT(
        log.Messages("ERROR"),
        ElementsAre("Failed to open file: /sys/devices/system/cpu/cpu0/topology/thread_siblings_list, cpuId=0"));
}

TEST_F(ReferenceTopology, EmptyClusterListNamesTheValue) {
    WriteSysfs(CpuTopologyFile(6, "cluster_cpus_list"), "");

    EXPECT_THROW(
        {
            try {
                CpuHelper::GetClusterCpuSet(6);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cluster cpuList parse failed. cpuId=6");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(ReferenceTopology, InvalidSkipListThrowsAndLeavesNoClusters) {
    Args::skippedCPUSet = "0-1,3-1";

    try {
        helper.GenCpuTopology();
        ADD_FAILURE() << "an invalid skip list must throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Start value is greater than end value in range: 3-1");
    }

    EXPECT_THAT(helper.GetCpuTopology(), IsEmpty());
    EXPECT_EQ(helper.GetCpu2NumaIdMap().size(), 16U) << "the per-CPU maps were filled before the skip list was read";
}

// The cluster map from a list of CPUs as the directory walk could meet them.
TEST_F(ReferenceTopology, FirstCpuMetOfAClusterDecidesItsNodeAndCpus) {
    std::vector<CpuInfo> cpus = {{1, 5, 1, {4, 5}}, {0, 4, 1, {4, 5, 6, 7}}};
    ClusterInfoMap clusters;

    CpuHelper::GetCpuTopologyByCpuInfoList(cpus, clusters);

    ASSERT_EQ(clusters.size(), 1U);
    EXPECT_EQ(clusters.at(1).numaId, 1);
    EXPECT_EQ(clusters.at(1).cpuSet, (CpuSet{4, 5}));
    EXPECT_EQ(clusters.at(1).cpuNum, 2);
}

// CPU numbers past the 16 host-wide bits are reported whether or not a skip list was given.
TEST_F(ReferenceTopology, ClusterPastTheHostWideMaskIsReportedWithoutSkipList) {
    std::vector<CpuInfo> cpus = {{0, 0, 0, {0, 1, 2, 3}}, {1, 20, 5, {20, 21}}};
    ClusterInfoMap clusters;

    CpuHelper::GetCpuTopologyByCpuInfoList(cpus, clusters);

    const std::string outOfRange = "End value out of range for uint16_t in range: 16";
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(outOfRange, outOfRange));
    EXPECT_EQ(clusters.at(5).skippedCpuMask, orv::common::DynamicBitset(4));
}

struct SkipCase {
    const char* name;
    const char* skipList;
    std::map<uint16_t, std::string> masks;  // cluster id -> expected mask text
    std::vector<std::string> skipLines;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class SkipCpusetTopology : public ::testing::TestWithParam<SkipCase> {
protected:
    CpuHelper& helper = CpuHelper::GetInstance();
    LogCapture log;
};

TEST_P(SkipCpusetTopology, MasksOnlyTheClustersHoldingSkippedCpus) {
    Args::skippedCPUSet = GetParam().skipList;

    ClusterInfoMap clusters = helper.GenCpuTopology();

    std::map<uint16_t, std::string> masks;
    for (const auto& [id, cluster] : clusters) {
        masks[id] = Bitset::DynamicBitsetToStr(cluster.skippedCpuMask);
    }
    EXPECT_EQ(masks, GetParam().masks);
    // One line per masked cluster, in the order of the directory walk.
    EXPECT_THAT(InfoLinesStartingWith(log, "skipped cluster cpuSet="),
                ::testing::UnorderedElementsAreArray(GetParam().skipLines));
}

INSTANTIATE_TEST_SUITE_P(
    ReferenceHost, SkipCpusetTopology,
    ::testing::Values(SkipCase{"EmptyListMasksNothing", "", {{0, "0000"}, {1, "0000"}, {2, "0000"}, {3, "0000"}}, {}},
                      SkipCase{"FirstTwoCpusMaskClusterZero",
                               "0-1",
                               {{0, "1100"}, {1, "0000"}, {2, "0000"}, {3, "0000"}},
                               {"skipped cluster cpuSet=[0, 1, 2, 3], skipped cluster cpuMask=1100"}},
                      SkipCase{"ListsAcrossNodesMaskEachCluster",
                               "5, 14-15",
                               {{0, "0000"}, {1, "0100"}, {2, "0000"}, {3, "0011"}},
                               {"skipped cluster cpuSet=[4, 5, 6, 7], skipped cluster cpuMask=0100",
                                "skipped cluster cpuSet=[12, 13, 14, 15], skipped cluster cpuMask=0011"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The load-time count of CPUs, re-run over rewritten node lists.
struct MaxCpuCase {
    const char* name;
    std::vector<const char*> nodeLists;  // cpulist of node0, node1, ...; nullptr removes the node
    uint16_t expected;
};

void PrintTo(const MaxCpuCase& c, std::ostream* os) {
    *os << c.name;
}

// The cases of one table share a host, so each puts the node directory back.
class MaxCpuNumCount : public ::testing::TestWithParam<MaxCpuCase> {
protected:
    orv::test::SysfsSnapshot nodes{"/sys/devices/system/node"};
    LogCapture log;
};

TEST_P(MaxCpuNumCount, CountsDistinctCpusRoundedUpToEight) {
    for (size_t node = 0; node < GetParam().nodeLists.size(); ++node) {
        const char* list = GetParam().nodeLists[node];
        if (list == nullptr) {
            RemoveSysfs("/sys/devices/system/node/node" + std::to_string(node));
            continue;
        }
        WriteSysfs(NodeCpulist(static_cast<int>(node)), list);
    }
    EXPECT_EQ(CpuHelper::DoGetMaxCpuNum(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ReferenceHost, MaxCpuNumCount,
                         ::testing::Values(MaxCpuCase{"TwoLargeNodes", {"0-63\n", "64-127\n"}, 128},
                                           MaxCpuCase{"SixCpusRoundUpToEight", {"0-5\n", nullptr}, 8},
                                           MaxCpuCase{"SharedCpusCountOnce", {"0-7\n", "0-7\n"}, 8},
                                           MaxCpuCase{"NineCpusRoundUpToSixteen", {"0-7\n", "8\n"}, 16},
                                           MaxCpuCase{"MalformedNodeIsLeftOut", {"0-7\n", "x-9\n"}, 8},
                                           MaxCpuCase{"NoNodesGiveZero", {nullptr, nullptr}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReferenceTopology, UnopenableNodeListWarnsAndIsNotCounted) {
    RemoveSysfs(NodeCpulist(1));

    EXPECT_EQ(CpuHelper::DoGetMaxCpuNum(), 8);
    EXPECT_THAT(log.Messages("WARN"),
                ElementsAre("Numa cpulist open failed, path=/sys/devices/system/node/node1/cpulist, numaId=1"));
}

TEST_F(ReferenceTopology, ClusterCpuNumFailureIsLoggedAsZero) {
    RemoveSysfs(CpuTopologyFile(0, "cluster_cpus_list"));

    EXPECT_EQ(CpuHelper::GetClusterCpuNum(), 0);
    EXPECT_THAT(log.Messages("ERROR"),
                ElementsAre("Failed to open file: /sys/devices/system/cpu/cpu0/topology/cluster_cpus_list, cpuId=0"));
}

// The load-time numbers are fixed before main, so an emptied node directory is
// seen by a fresh process only.
TEST_F(ReferenceTopology, InitFailsInAProcessStartedWithoutNodes) {
    RemoveSysfs("/sys/devices/system/node/node0");
    RemoveSysfs("/sys/devices/system/node/node1");

    EXPECT_EQ(RunAndRead(ORV_DISCOVERY_PROBE),
              "CLUSTER_CPU_NUM=4 MAX_CPU_NUM=0\n"
              "get CLUSTER_CPU_NUM or MAX_CPU_NUM error, CLUSTER_CPU_NUM=4, MAX_CPU_NUM=0\n"
              "Init=1\n");
}

}  // namespace
}  // namespace orv::sched::acquire
