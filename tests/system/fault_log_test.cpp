// The log directory fails under the running orvd: a full file system, a removed directory.
// orvd keeps placing VMs; once space is back it logs again, and says both on standard error.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fault_support.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::test;

const char* const LOG_DIR = "/var/log/orv";
const std::string FILLER = std::string(LOG_DIR) + "/filler";

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Fills the file system, the last page of the live log file too: its next line cannot be written.
void FillUp() {
    std::ofstream filler(FILLER, std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
    std::ofstream log("/var/log/orv/orvd.log", std::ios::app);
    while (log.write("-\n", 2) && log.flush()) {
    }
}

class LogFaultTest : public FaultTest {
protected:
    void TearDown() override { ::umount2(LOG_DIR, MNT_DETACH); }
};

TEST_F(LogFaultTest, FullLogFileSystemLosesLinesButNotPlacementsAndLogsAgainOnceSpaceIsBack) {
    fs::create_directories(LOG_DIR);
    ASSERT_EQ(::mount("tmpfs", LOG_DIR, "tmpfs", 0, "size=256k,mode=0750"), 0) << std::strerror(errno);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    FillUp();

    simhost::Vm whileFull = StartVm("full", 2);
    EXPECT_TRUE(Eventually([&] { return Placed(whileFull); }));
    std::this_thread::sleep_for(6s);  // a pass while full
    EXPECT_TRUE(orvd.Process().Running());
    const size_t linesWhileFull = DaemonLogLines().size();

    ASSERT_EQ(::unlink(FILLER.c_str()), 0);
    simhost::Vm afterwards = StartVm("after", 2);
    EXPECT_TRUE(Eventually([&] { return Placed(afterwards); }));
    EXPECT_TRUE(Eventually([&] { return DaemonLogLines().size() > linesWhileFull; })) << "logs again";
    EXPECT_TRUE(Placed(whileFull));
    EXPECT_EQ(orvd.Stop(), 0);
    const std::string err = orvd.Process().Stderr();
    EXPECT_EQ(Occurrences(err, "Log lines are being lost: cannot write /var/log/orv/orvd.log\n"), 1U) << err;
    EXPECT_EQ(Occurrences(err, "Log lines are written again: /var/log/orv/orvd.log\n"), 1U) << err;
    for (const std::string& line : DaemonLogLines()) {
        EXPECT_EQ(line.find("[20"), std::string::npos) << "a line joined to a cut one: " << line.substr(0, 120);
    }
    ExpectLibvirtPinning(whileFull);
    ExpectLibvirtPinning(afterwards);
}

TEST_F(LogFaultTest, RemovedLogDirectoryStopsNoPlacementAndNoStop) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    fs::remove_all(LOG_DIR);

    simhost::Vm vm = StartVm("vm", 3);
    EXPECT_TRUE(Eventually([&] { return Placed(vm); }));
    std::this_thread::sleep_for(6s);  // a pass without the directory
    EXPECT_TRUE(orvd.Process().Running());
    EXPECT_EQ(Request("queryaffinity"), Reply(1, "QueryCpuAffinityInfo failed, params is empty."));
    EXPECT_EQ(orvd.Stop(), 0);
    ExpectLibvirtPinning(vm);
}

}  // namespace
