#include "orvd/acquire/cpuset_mount/cpuset_mount.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using orv::sched::acquire::IsCpusetHierarchyAt;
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
    std::string dir = DIR;
};

void PrintTo(const MountCase& c, std::ostream* os) {
    *os << c.name;
}

class CpusetMountTest : public testing::TestWithParam<MountCase> {};

TEST_P(CpusetMountTest, TellsWhetherTheCpusetHierarchyIsWhatTheDirectoryShows) {
    EXPECT_EQ(IsCpusetHierarchyIn(GetParam().mountInfo, GetParam().dir), GetParam().expected);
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
        MountCase{"UnifiedHierarchyAtThePathEvenIfItNamesCpuset",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup2 cgroup2 rw,cpuset\n", false},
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
        MountCase{"EmptyTable", "", false},
        // The kernel lists mounts in no stacking order: only parent ids tell what covers what.
        MountCase{"RootListedAfterTheCgroupLines",
                  "26 22 0:24 / /proc rw - proc proc rw\n" + CGROUP_TMPFS + CPU + CPUSET + ROOT, true},
        MountCase{"TmpfsOverTheHierarchyListedBeforeIt",
                  ROOT + CGROUP_TMPFS + "90 39 0:60 / /sys/fs/cgroup/cpuset rw - tmpfs simhost rw\n" + CPUSET, false},
        MountCase{"HierarchyOverTmpfsListedBeforeIt",
                  ROOT + CGROUP_TMPFS + "91 90 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n" +
                      "90 36 0:60 / /sys/fs/cgroup/cpuset rw - tmpfs simhost rw\n",
                  true},
        MountCase{"HierarchyHiddenUnderACoverOfItsParentListedFirst",
                  ROOT + "90 36 0:60 / /sys/fs/cgroup rw - tmpfs simhost rw\n" + CGROUP_TMPFS + CPUSET, false},
        MountCase{"RootMountIsItsOwnParent",
                  std::string("1 1 0:20 / / rw - overlay overlay rw\n") +
                      "39 1 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
                  true},
        MountCase{"TableWithoutARootMount", CGROUP_TMPFS + CPUSET, false},
        MountCase{"MountPointWithABlankInItsName",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpu\\040set rw - cgroup cgroup rw,cpuset\n", true,
                  "/sys/fs/cgroup/cpu set"},
        MountCase{"EscapeIsNotTakenLiterally",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/cpu\\040set rw - cgroup cgroup rw,cpuset\n", false,
                  "/sys/fs/cgroup/cpu\\040set"},
        MountCase{"MountPointWithEscapedBackslashAndTab",
                  ROOT + CGROUP_TMPFS + "39 36 0:35 / /sys/fs/cgroup/a\\134b\\011c rw - cgroup cgroup rw,cpuset\n",
                  true, "/sys/fs/cgroup/a\\b\tc"}),
    [](const testing::TestParamInfo<MountCase>& info) { return info.param.name; });

// A distribution may co-mount cpuset with cpu and link the usual name to it.
struct LinkCase {
    const char* name;
    const char* linkTarget;
    const char* path;
    bool expected;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class CpusetLinkTest : public testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-cpuset-mount-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        made_ = pattern;
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(pattern, resolved), nullptr);
        dir_ = resolved;
        std::filesystem::create_directory(dir_ / "cpu,cpuset");
        std::filesystem::create_directory(dir_ / "other");
        std::filesystem::create_directory_symlink(GetParam().linkTarget, dir_ / "cpuset");
    }

    void TearDown() override {
        if (!made_.empty()) {
            std::filesystem::remove_all(made_);
        }
    }

    std::string MountInfo() const {
        return ROOT + "39 22 0:35 / " + (dir_ / "cpu,cpuset").string() + " rw,relatime - cgroup cgroup rw,cpu,cpuset\n";
    }

    std::filesystem::path made_;
    std::filesystem::path dir_;
};

TEST_P(CpusetLinkTest, JudgesTheDirectoryThePathLeadsTo) {
    EXPECT_EQ(IsCpusetHierarchyAt(MountInfo(), (dir_ / GetParam().path).string()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpusetLinkTest,
                         testing::Values(LinkCase{"LinkToTheCoMountedHierarchy", "cpu,cpuset", "cpuset", true},
                                         LinkCase{"CoMountedHierarchyByItsOwnName", "cpu,cpuset", "cpu,cpuset", true},
                                         LinkCase{"LinkToAnotherDirectory", "other", "cpuset", false},
                                         LinkCase{"PathThatDoesNotExist", "cpu,cpuset", "missing", false}),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

}  // namespace
