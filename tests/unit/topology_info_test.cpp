/*
 * Checks that CpuInfo::ToStr prints the three ids and leaves out the set given last.
 */
#include "common/topology_info.h"

#include <gtest/gtest.h>

namespace orv::sched::acquire {
namespace {

TEST(CpuInfoToStr, PrintsTheThreeIdsWithoutTheClusterSet) {
    CpuInfo info{1, 12, 65535, {12, 13}};
    EXPECT_EQ(info.ToStr(), "{\"numaId\":1,\"cpuId\":12,\"clusterId\":65535}");
}

}  // namespace
}  // namespace orv::sched::acquire
