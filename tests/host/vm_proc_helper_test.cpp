#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "log_capture.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"
#include "vm_stand_in.h"

namespace orv::sched::acquire {
namespace {

using orv::test::LogCapture;
using orv::test::RandomUuid;
using orv::test::StandInQemu;
using ::testing::Contains;

// Lays an empty directory with only a command line over a running process's /proc entry, as
// a process looks whose task directory has vanished between the walk of /proc and its read.
class VanishedTaskDir {
public:
    VanishedTaskDir(int32_t pid, const std::string& cmdline) : dir_("/proc/" + std::to_string(pid)) {
        if (mount("none", dir_.c_str(), "tmpfs", 0, nullptr) != 0) {
            throw std::runtime_error("cannot mount over " + dir_);
        }
        std::ofstream(dir_ + "/cmdline") << cmdline;
    }
    ~VanishedTaskDir() { umount2(dir_.c_str(), MNT_DETACH); }

private:
    std::string dir_;
};

TEST(ProcHelperOnHost, AProcessWhoseTaskDirectoryVanishedIsOnlyInTheProcessMap) {
    LogCapture log;
    const std::string uuid = RandomUuid();
    StandInQemu qemu({"-uuid", "placeholder"}, {"CPU 0/KVM"});
    VanishedTaskDir vanished(qemu.Pid(), std::string("qemu\0-uuid\0", 11) + uuid);

    Uuid2PidMap pids;
    VmVcpuTidMap vcpus = ProcHelper::GetInstance().GetVmProcList({uuid}, pids);

    EXPECT_EQ(pids, (Uuid2PidMap{{uuid, qemu.Pid()}}));
    EXPECT_TRUE(vcpus.empty());
    EXPECT_TRUE(ProcHelper::GetInstance().vmVcpuTidMap.empty());
    EXPECT_THAT(log.Messages("ERROR"),
                Contains("Pid task dir not exists or is not dir. pid=" + std::to_string(qemu.Pid())));
}

}  // namespace
}  // namespace orv::sched::acquire
