#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"

namespace orv::sched::acquire {
namespace {

using orv::test::LogCapture;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using CpuSet = std::set<uint16_t>;

// Each suite runs alone in the host its name describes.
class HostTopology : public ::testing::Test {
protected:
    CpuHelper& helper = CpuHelper::GetInstance();
    LogCapture log;
};

class OfflineCpuTopology : public HostTopology {};

TEST_F(OfflineCpuTopology, OfflineCpuIsOnlyInTheOfflineSet) {
    ClusterInfoMap clusters = helper.GenCpuTopology();

    EXPECT_EQ(CpuHelper::MAX_CPU_NUM, 16) << "15 online CPUs round up to 16";
    EXPECT_EQ(helper.GetCpu2NumaIdMap().count(5), 0U);
    EXPECT_EQ(helper.GetNuma2CpusetMap()[0], (CpuSet{0, 1, 2, 3, 4, 6, 7}));
    EXPECT_EQ(clusters.at(1).cpuSet, (CpuSet{4, 6, 7}));
    EXPECT_THAT(log.Messages("INFO"),
                ElementsAre(AllOf(EndsWith("; offlineCpuSet=[5]"), Not(HasSubstr("\"cpuId\":5,")))));
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

class SmtTopology : public HostTopology {};

TEST_F(SmtTopology, SmtWidthComesFromCpuZero) {
    helper.GenCpuTopology();
    EXPECT_EQ(helper.GetSmtCpuNr(), 2);
    EXPECT_EQ(CpuHelper::GetThreadSiblings(0), 2);
}

class NumaIdsTopology : public HostTopology {};

TEST_F(NumaIdsTopology, TwoDigitNodeIsNotTheNodeOfItsFirstDigit) {
    ClusterInfoMap clusters = helper.GenCpuTopology();

    EXPECT_EQ(CpuHelper::MAX_CPU_NUM, 8);
    std::map<uint16_t, CpuSet> nodes = helper.GetNuma2CpusetMap();
    EXPECT_EQ(nodes, (std::map<uint16_t, CpuSet>{{1, {0, 1, 2, 3}}, {12, {4, 5, 6, 7}}}));
    EXPECT_EQ(helper.GetCpu2NumaIdMap().at(4), 12);
    EXPECT_EQ(helper.GetCpu2NumaIdMap().at(3), 1);
    EXPECT_EQ(clusters.at(1).numaId, 12);
    EXPECT_EQ(clusters.at(0).numaId, 1);
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

}  // namespace
}  // namespace orv::sched::acquire
