/*
 * Checks which Linux capabilities remain after OrvSecurityManager has reduced them, first by
 * calling that class directly and then by watching a running daemon. The evidence is the masks the
 * kernel prints in /proc status files, compared as text, so a return value alone does not settle a
 * case. In-process cases go through ExpectInChild: the body collects failures in a
 * CapabilityChild, and Finish turns them into the exit code the parent test judges. Apart from the
 * case that empties the sets itself, they call SetInitialCapabilities before modifying anything,
 * because its result is their starting point: two permitted capabilities, none effective.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "daemon_process.h"
#include "log_capture.h"
#include "orvd/security/orv_security_manager.h"

namespace orv::security {
namespace {

using orv::test::LogCapture;

// Bit 21 is not set in REDUCED_PERMITTED, which makes this the capability that the refusal cases
// ask for.
constexpr uint32_t CAP_SYS_ADMIN_NR = 21;
// CAP_DAC_OVERRIDE is number 1 and CAP_FOWNER number 3, so the mask is 2 + 8 = 0xa, written with
// the 16 hex digits that /proc prints.
const char* const REDUCED_PERMITTED = "000000000000000a";
const char* const EMPTY_SET = "0000000000000000";

// One capability line ("CapEff", "CapPrm", ...) of a thread of this process.
std::string CapLine(pid_t tid, const std::string& key) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // With start position 0, rfind can match only at the beginning of the line, which makes
        // this a prefix test. The substr below then skips the key, the colon and the tab.
        if (line.rfind(key + ":\t", 0) == 0) {
            return line.substr(key.size() + 2);
        }
    }
    // Never equal to a 16-digit mask, so an unreadable file or an absent key shows up as a
    // mismatch and does not pass unnoticed.
    return "missing";
}

pid_t ThisThread() {
    return gettid();
}

// Reports every thread whose set differs; empty when all agree.
std::string ThreadsWithOtherSet(const std::string& key, const std::string& expected) {
    std::ostringstream out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        pid_t tid = std::stoi(entry.path().filename().string());
        std::string value = CapLine(tid, key);
        // A thread that ends between the listing and the read yields "missing" and is reported
        // too, so threads under test must stay alive during the scan.
        if (value != expected) {
            out << "thread " << tid << " " << key << "=" << value << "; ";
        }
    }
    return out.str();
}

// A reduction cannot be undone, so every case runs its body in a forked child;
// the child reports its failed checks on standard error and exits 1.
class CapabilityChild {
public:
    // Records a failure and carries on, so one run can report several. There is no lock: bodies
    // must not call this from two threads at once.
    void Check(bool ok, const std::string& what) {
        if (!ok) {
            failures += what + "\n";
        }
    }
    [[noreturn]] void Finish() {
        std::cerr << failures;
        // Leaves without running static destructors or exit handlers, which the forked child has
        // inherited from the test program. The exit code is all that the parent compares.
        std::_Exit(failures.empty() ? 0 : 1);
    }

private:
    std::string failures;
};

// A failing child shows its standard error in the failure message.
void ExpectInChild(const std::function<void(CapabilityChild&)>& body) {
    // The statement runs in the child, so the reduced sets die with it and the parent keeps its
    // capabilities for the next case.
    EXPECT_EXIT(
        {
            CapabilityChild child;
            body(child);
            child.Finish();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StartUpCapabilities, ReductionLeavesDacOverrideAndFownerOnEveryThread) {
    ExpectInChild([&](CapabilityChild& child) {
        child.Check(OrvSecurityManager::GetCapabilities() == 0, "GetCapabilities failed");
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 0, "SetInitialCapabilities failed");
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        // Started after the reduction and parked on the condition variable, so that the scans
        // below also find a thread that inherited its sets from the reduced one.
        std::thread later([&] {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return done; });
        });
        // Nothing may be effective or inheritable after the reduction; the two remaining
        // capabilities appear in the permitted set alone, checked next.
        for (const char* key : {"CapEff", "CapInh"}) {
            std::string other = ThreadsWithOtherSet(key, EMPTY_SET);
            child.Check(other.empty(), other);
        }
        std::string other = ThreadsWithOtherSet("CapPrm", REDUCED_PERMITTED);
        child.Check(other.empty(), other);
        {
            // The flag changes under the mutex that the waiter holds while testing it, so the
            // wake-up cannot fall between its test and its sleep, which would leave join()
            // hanging.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_one();
        later.join();
    });
}

// One call that must be refused. The operation is a plain number so that a value such as 2 can be
// cast to the enum, and the message is the whole ERROR output expected.
struct RefusedCase {
    const char* name;
    std::vector<uint32_t> caps;
    uint32_t op;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedModification : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedModification, GivesFourteenAndChangesNothing) {
    const RefusedCase& param = GetParam();
    ExpectInChild([&](CapabilityChild& child) {
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 0, "SetInitialCapabilities failed");
        {
            LogCapture log;
            uint32_t ret = OrvSecurityManager::ModifyEffectiveCapabilities(param.caps, OrvCapOperateType(param.op));
            child.Check(ret == 14, "result " + std::to_string(ret));
            // Comparing whole vectors demands exactly one ERROR line; an additional line fails as
            // much as a wrong one.
            child.Check(log.Messages("ERROR") == std::vector<std::string>{param.message},
                        "wrong or missing ERROR line");
        }
        // Read back from the kernel, so a call that returned 14 after a partial change would still
        // be caught.
        child.Check(CapLine(ThisThread(), "CapEff") == EMPTY_SET, "effective set changed");
        child.Check(CapLine(ThisThread(), "CapPrm") == REDUCED_PERMITTED, "permitted set changed");
    });
}

// In the mixed list, number 1 is permitted and 21 is not, and the effective set must stay empty:
// the list is refused as a whole. Two 32-bit records hold numbers 0 to 63, so 64 is the first one
// past them. With an empty list no capability can fail the permission check, so operation 2 is
// what gets reported; with 21 and operation 2 together, the permission message must win, which
// fixes the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    AfterReduction, RefusedModification,
    ::testing::Values(
        RefusedCase{"SysAdminIsNotPermitted", {CAP_SYS_ADMIN_NR}, 0, "Capability not in permitted set, ErrorCode=14"},
        RefusedCase{"MixedListChangesNothing",
                    {CAP_DAC_OVERRIDE, CAP_SYS_ADMIN_NR},
                    0,
                    "Capability not in permitted set, ErrorCode=14"},
        RefusedCase{"NumberBeyondBothRecords", {64}, 0, "Capability not in permitted set, ErrorCode=14"},
        RefusedCase{"InvalidOperationWithEmptyList", {}, 2, "Invalid operation, ErrorCode=14"},
        RefusedCase{
            "PermissionCheckComesFirst", {CAP_SYS_ADMIN_NR}, 2, "Capability not in permitted set, ErrorCode=14"}),
    [](const auto& info) { return std::string(info.param.name); });

// Effective sets belong to threads, not to the process. The raiser's mask goes from 0 to 0xa,
// drops to 2 when CAP_FOWNER (8) is removed, and returns to 0, while the main thread's must read 0
// during the raise.
TEST(EffectiveCapabilities, RaiseAndDropChangeOnlyTheCallingThread) {
    ExpectInChild([&](CapabilityChild& child) {
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 0, "SetInitialCapabilities failed");
        // Taken before the thread starts, since the same call inside the lambda would give the
        // raiser's id.
        pid_t mainTid = ThisThread();
        std::thread raiser([&] {
            child.Check(OrvSecurityManager::ModifyEffectiveCapabilities({CAP_FOWNER, CAP_DAC_OVERRIDE},
                                                                        OrvCapOperateType::CAP_ADD) == 0,
                        "raise failed");
            child.Check(CapLine(ThisThread(), "CapEff") == REDUCED_PERMITTED, "raiser lacks both capabilities");
            child.Check(CapLine(mainTid, "CapEff") == EMPTY_SET, "the other thread got them too");
            child.Check(
                OrvSecurityManager::ModifyEffectiveCapabilities({CAP_FOWNER}, OrvCapOperateType::CAP_DELETE) == 0,
                "drop failed");
            child.Check(CapLine(ThisThread(), "CapEff") == "0000000000000002", "only CAP_DAC_OVERRIDE should stay");
            OrvSecurityManager::ClearCapabilities({CAP_DAC_OVERRIDE});
            child.Check(CapLine(ThisThread(), "CapEff") == EMPTY_SET, "ClearCapabilities left something raised");
        });
        // The main thread makes no checks until the raiser is done, which keeps the unlocked
        // failure text in single use.
        raiser.join();
    });
}

TEST(EffectiveCapabilities, FailedClearLogsTheCauseThenItsOwnLine) {
    ExpectInChild([&](CapabilityChild& child) {
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 0, "SetInitialCapabilities failed");
        std::optional<LogCapture> log(std::in_place);
        OrvSecurityManager::ClearCapabilities({CAP_SYS_ADMIN_NR});
        // The order matters: the refusal from the permission check comes first, then the line that
        // ClearCapabilities adds.
        child.Check(log->Messages("ERROR") == std::vector<std::string>{"Capability not in permitted set, ErrorCode=14",
                                                                       "Delete capabilities failed."},
                    "wrong or missing ERROR lines");
        log.reset();
    });
}

TEST(EffectiveCapabilities, EmptyListAndRepeatedRaiseSucceed) {
    ExpectInChild([&](CapabilityChild& child) {
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 0, "SetInitialCapabilities failed");
        child.Check(OrvSecurityManager::ModifyEffectiveCapabilities({}, OrvCapOperateType::CAP_ADD) == 0, "empty add");
        // The second round raises a capability that is already effective; it must succeed as well
        // and leave the mask at 2.
        for (int i = 0; i < 2; ++i) {
            child.Check(
                OrvSecurityManager::ModifyEffectiveCapabilities({CAP_DAC_OVERRIDE}, OrvCapOperateType::CAP_ADD) == 0,
                "raise " + std::to_string(i));
        }
        child.Check(CapLine(ThisThread(), "CapEff") == "0000000000000002", "CAP_DAC_OVERRIDE not raised");
    });
}

TEST(EffectiveCapabilities, EmptyPermittedSetRefusesEveryRaise) {
    ExpectInChild([&](CapabilityChild& child) {
        std::optional<LogCapture> log(std::in_place);
        // Version 3 of the capability interface uses two 32-bit data records, and pid 0 means the
        // calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        child.Check(OrvSecurityManager::SetCap(&header, none) == 0, "could not empty the sets");
        child.Check(
            OrvSecurityManager::ModifyEffectiveCapabilities({CAP_DAC_OVERRIDE}, OrvCapOperateType::CAP_ADD) == 14,
            "raise without permission");
        // The kernel does not let a thread add to its permitted set, so capset fails with EPERM,
        // which is 1.
        child.Check(OrvSecurityManager::SetInitialCapabilities() == 1, "regaining capabilities must fail");
        std::vector<std::string> errors = log->Messages("ERROR");
        // errors[0] belongs to the refused raise above and errors[1] to the failed capset; the
        // size test comes first to guard the index.
        child.Check(errors.size() == 2 && errors[1] == "Failed to set capabilities, ErrorCode=1",
                    "expected the EPERM line of capset");
        log.reset();
    });
}

// The daemon as a process: once start-up has reduced its sets, every thread it
// runs shows them, whatever stages follow.
std::string TaskCapLine(pid_t pid, pid_t tid, const std::string& key) {
    // While the daemon is not up yet, or once it is gone, the file cannot be opened and "missing"
    // comes back, which keeps the polling loop below going.
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":\t", 0) == 0) {
            return line.substr(key.size() + 2);
        }
    }
    return "missing";
}

TEST(DaemonCapabilities, OrvdThreadsRunWithTheReducedSets) {
    orv::test::DaemonProcess orvd(ORV_ORVD_PATH, {"start", "server"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reaching the 20-second deadline is not a failure by itself; the loop just ends and the
    // checks below show the masks found.
    while (TaskCapLine(orvd.Pid(), orvd.Pid(), "CapPrm") != REDUCED_PERMITTED &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(orvd.Running()) << orvd.Stdout() << orvd.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let start-up bring up its threads
    std::string path = "/proc/" + std::to_string(orvd.Pid()) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        pid_t tid = std::stoi(entry.path().filename().string());
        EXPECT_EQ(TaskCapLine(orvd.Pid(), tid, "CapPrm"), REDUCED_PERMITTED) << "thread " << tid;
        EXPECT_EQ(TaskCapLine(orvd.Pid(), tid, "CapEff"), EMPTY_SET) << "thread " << tid;
        EXPECT_EQ(TaskCapLine(orvd.Pid(), tid, "CapInh"), EMPTY_SET) << "thread " << tid;
    }
    orvd.Signal(SIGTERM);
}

}  // namespace
}  // namespace orv::security
