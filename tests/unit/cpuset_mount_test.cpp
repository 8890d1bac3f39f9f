#include "orvd/acquire/cpuset_mount/cpuset_mount.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::sched::acquire::IsCpusetHierarchyIn;

const std::string DIR = "/sys/fs/cgroup/cpuset";
const std::string ROOT = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const std::string CGROUP_TMPFS = "36 22 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
const std::string CPUSET = "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime shared:14 - cgroup cgroup rw,cpuset\n";
const std::string CPU = "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

struct MountCase {
    const char* name;
    std::string mountInfo;
    bool expected;
};

void PrintTo(const MountCase& c, std::ostream* os) {
    *os << c.name;
}

class CpusetMountTest : public testing::TestWithParam<MountCase> {};

TEST_P(CpusetMountTest, TellsWhetherTheCpusetHierarchyIsWhatTheDirectoryShows) {
    EXPECT_EQ(IsCpusetHierarchyIn(GetParam().mountInfo, DIR), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpusetMountTest,
    testing::Values(
        MountCase{"ControllersMountedOneByOne", ROOT + CGROUP_TMPFS + CPU + CPUSET, true},
        MountCase{"CpusetCoMountedWithAnother",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpu,cpuset\n", true},
        MountCase{"NoOptionalFields", ROOT + "39 22 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n", true},
        MountCase{"UnifiedHierarchyOnly",
                  ROOT + "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n", false},
        MountCase{"OtherControllerAtThePath",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuacct\n", false},
        MountCase{"OptionThatOnlyStartsWithCpuset",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset_v2_mode\n",
                  false},
        MountCase{"TmpfsLaidOverTheHierarchy",
                  ROOT + CGROUP_TMPFS + CPUSET + "90 39 0:60 / /sys/fs/cgroup/cpuset rw - tmpfs simhost rw\n", false},
        MountCase{"TmpfsLaidOverTheCgroupRootHidesIt",
                  ROOT + CGROUP_TMPFS + CPUSET + "90 36 0:60 / /sys/fs/cgroup rw - tmpfs simhost rw\n", false},
        MountCase{"HierarchyMountedAgainOnTop",
                  ROOT + CGROUP_TMPFS + "90 36 0:60 / /sys/fs/cgroup/cpuset rw - tmpfs simhost rw\n" +
                      "91 90 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
                  true},
        MountCase{"HierarchyOnlyBelowThePath",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpuset/sub rw - cgroup cgroup rw,cpuset\n", false},
        MountCase{"HierarchyAtALongerName",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpusets rw - cgroup cgroup rw,cpuset\n", false},
        MountCase{"HierarchyAtTheParent", ROOT + "39 22 0:35 / /sys/fs/cgroup rw - cgroup cgroup rw,cpuset\n", false},
        MountCase{"LineWithoutSeparatorIsIgnored",
                  ROOT + CGROUP_TMPFS + CPUSET + "90 39 0:60 / /sys/fs/cgroup/cpuset rw tmpfs simhost rw\n", true},
        MountCase{"EmptyTable", "", false}),
    [](const testing::TestParamInfo<MountCase>& info) { return info.param.name; });

}  // namespace
