#ifndef ORV_TESTS_HOST_CLI_KERNEL_SWITCH_H
#define ORV_TESTS_HOST_CLI_KERNEL_SWITCH_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/security/orv_security_manager.h"

namespace orv::test {

inline const std::string THRESH_FILE = "/proc/sys/kernel/sched_util_low_pct";
inline const std::string SWITCH_FILE = "/proc/sys/kernel/dynamic_affinity_cluster_sched";

inline bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calling thread's effective capability mask, from /proc.
inline std::string EffectiveCapabilities() {
    std::ifstream in("/proc/thread-self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "";
}

// Starts each case as the daemon runs: only CAP_DAC_OVERRIDE and CAP_FOWNER permitted,
// nothing effective, and the settings at their defaults. A case changes the kernel
// files in LayKernel, while the test still has all of root's capabilities.
class KernelSwitchTest : public testing::Test {
protected:
    virtual void LayKernel() {}

    void SetUp() override {
        LayKernel();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(security::OrvSecurityManager::SetInitialCapabilities(), 0U);
        sched::Args::schedPolicy = "dynamicAffinity";
        sched::Args::dynamicAffinityUtilThresh = 85;
    }
    void TearDown() override {
        // Every path of every switch drops the capability it raised.
        EXPECT_EQ(EffectiveCapabilities(), "0000000000000000");
        sched::Args::schedPolicy = "affinity";
    }

    LogCapture log;
};

}  // namespace orv::test

#endif
