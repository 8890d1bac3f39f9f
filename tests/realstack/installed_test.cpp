#include <unistd.h>

#include "realstack_fixture.h"

namespace orv::realstack {
namespace {

// orvd and orvctl as the README installs them (no build option), run against the machine's
// libvirtd: the library must be found where this OS keeps it, with nothing laid at its path.
class InstalledDaemon : public RealStackTest {
protected:
    void SetUp() override {
        const std::string& prefix = TestPrograms().installed;
        if (prefix.empty() || access((prefix + "/sbin/orvd").c_str(), X_OK) != 0) {
            REALSTACK_SKIP(
                "no orv installed by the README's steps was given (--installed=; the test script stages one)");
        }
        RealStackTest::SetUp();
    }

    static Programs Installed() {
        Programs programs = TestPrograms();
        programs.orvd = programs.installed + "/sbin/orvd";
        programs.orvctl = programs.installed + "/bin/orvctl";
        return programs;
    }
};

TEST_F(InstalledDaemon, FindsTheMachinesLibvirtAndServesItsSocket) {
    const Guest& guest = guests_->Start({"orvrsi", "1a570000-0000-4000-8000-0000000000a1", 2});
    orvd_ = std::make_unique<OrvdRun>(Installed(), "realstack.host");
    ASSERT_GT(orvd_->Pid(), 0) << orvd_->Output();
    EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(orvd_->Pid()) + "/mountinfo").find("libvirt.so"),
              std::string::npos)
        << "a library laid over the machine's own";
    ASSERT_TRUE(WaitUntil(
        [&] { return orvd_->Log().find("Server started. Waiting for client connection.") != std::string::npos; },
        kPlacementTimeout))
        << orvd_->Output() << orvd_->Log();
    ASSERT_TRUE(WaitUntil([&] { return OneCpuEach(VcpuCpus(guest)); }, kPlacementTimeout)) << Describe(guest) << "\n"
                                                                                           << orvd_->Log();

    CommandResult query = orvd_->Orvctl({"query", "affinity", "-s", "all"});
    EXPECT_EQ(query.status, 0) << query.output;
    EXPECT_EQ(query.output.rfind("\"retCode\":0,", 0), 0U) << query.output;
    EXPECT_NE(query.output.find("\"name\":orvrsi,"), std::string::npos) << query.output;
    const std::string log = orvd_->Log();
    EXPECT_EQ(log.find("load libvirt.so.0 failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("No cgroup v1 cpuset hierarchy"), std::string::npos) << "the machine's own is mounted\n" << log;
    EXPECT_EQ(StopOrvd(), 0);
    EXPECT_TRUE(BackOnLibvirtPinning(guest)) << Describe(guest);
}

}  // namespace
}  // namespace orv::realstack
