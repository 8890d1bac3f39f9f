// orvd starting on a host whose libvirt library cannot be used: each case runs in a host with
// that library variant at the path the build chose (see cli.cmake), and start-up must end there.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli_orvd_support.h"
#include "common/constants.h"

namespace {

using namespace std::chrono_literals;

struct UnusableLibvirtCase {
    const char* name;
    std::string err;         // exact standard error
    std::string loadFailed;  // the loader's ERROR, as a regular expression
};

void PrintTo(const UnusableLibvirtCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string INIT_FAILED = "Init failed, please check if param valid.";
const std::string WRONG_OWNER = "load libvirt\\.so\\.0 failed, it has wrong owner right";

class UnusableLibvirtTest : public testing::TestWithParam<UnusableLibvirtCase> {
protected:
    void SetUp() override { orv::test::OrvdCase::EnterFreshLog(); }
};

// Nothing of libvirt is used after the failed load: the loader's line is followed by the end.
TEST_P(UnusableLibvirtTest, EndsStartUpAtTheLoad) {
    orv::test::DaemonProcess orvd(orv::test::ORVD, {"start", "server"});
    EXPECT_EQ(orvd.Wait(60s), 1) << orvd.Stdout();
    EXPECT_EQ(orvd.Stderr(), GetParam().err);
    std::vector<std::string> errors;
    for (const std::string& line : orv::test::SplitLines(orv::test::ReadText(orv::test::LOG_FILE))) {
        size_t at = line.find("][ERROR][");
        if (at != std::string::npos) {
            errors.push_back(line.substr(line.find(']', line.find(']', at + 9) + 1) + 1));
        }
    }
    ASSERT_EQ(errors.size(), 2U) << orv::test::ReadText(orv::test::LOG_FILE);
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(GetParam().loadFailed))) << errors[0];
    EXPECT_EQ(errors[1], INIT_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableLibvirtTest,
    testing::Values(UnusableLibvirtCase{"NotALibrary", "", "load libvirt\\.so\\.0 failed, retCode=[0-9A-F]+"},
                    UnusableLibvirtCase{"Absent",
                                        "Error\xEF\xBC\x9A"
                                        "can not get file status file: " +
                                            orv::common::LIBVIRT_LIB_PATH + "\n",
                                        WRONG_OWNER},
                    UnusableLibvirtCase{"OwnedByGroup1000", "", WRONG_OWNER}),
    [](const testing::TestParamInfo<UnusableLibvirtCase>& info) { return std::string(info.param.name); });

}  // namespace
