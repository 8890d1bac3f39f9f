#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/conf.h"
#include "orvd/acquire/libvirt_helper/vm_event_process.h"
#include "vm_libvirt_fixture.h"

namespace orv::test {
namespace {

using orv::sched::Conf;
using orv::sched::VmEventProcess;
using orv::sched::acquire::VmEventInfo;
using orv::sched::acquire::VmEventType;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

// The listener runs libvirt's event loop on its own thread for the whole test process.
class VmEventTest : public LibvirtHostTest {
protected:
    static void SetUpTestSuite() {
        LibvirtHostTest::SetUpTestSuite();
        listener = VmEventProcess::Run();
    }

    // The listener must have left libvirt before the process exits and libvirt's statics go.
    static void TearDownTestSuite() {
        LogCapture exitLog;
        Conf::exitFlag = true;
        VmEventProcess::Stop();
        listener.join();
        EXPECT_THAT(exitLog.Messages("INFO"), Contains("Exit flag is true. virEventRunDefaultImpl loop exit."));
    }

    static std::thread listener;

    // Cases of one process share the queue: consume the two STOP events of each destroy.
    void TearDown() override {
        for (const auto& vm : simhost::ListVms()) {
            simhost::StopVm(vm.name, simhost::StopHow::Destroy);
            NextEvent();
            NextEvent();
        }
    }

    // The next queued event; none when nothing arrives within a bound generous enough for a
    // loaded, sanitized run (only a failing test waits it out).
    static std::optional<VmEventInfo> NextEvent() {
        auto pop = std::async(std::launch::async, [] {
            VmEventInfo event;
            return VmEventProcess::Pop(event) == 0 ? std::optional<VmEventInfo>(event) : std::nullopt;
        });
        if (pop.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            Conf::exitFlag = true;  // release the waiting Pop; the test has failed anyway
            VmEventProcess::Stop();
        }
        return pop.get();
    }

    static void ExpectStopOf(const std::optional<VmEventInfo>& event, const std::string& uuid, int type, int detail) {
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->type, VmEventType::STOP);
        EXPECT_EQ(static_cast<int>(event->event), type);
        EXPECT_EQ(event->detail, detail);
        EXPECT_EQ(event->info.uuid, uuid);
        EXPECT_TRUE(event->info.name.empty());
        EXPECT_EQ(event->info.pid, 0);
        EXPECT_TRUE(event->info.vcpuMap.empty());
    }

    static void ExpectStartOf(const std::optional<VmEventInfo>& event, const simhost::Vm& vm) {
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->type, VmEventType::START);
        EXPECT_EQ(event->info.uuid, vm.uuid);
        EXPECT_EQ(event->info.name, vm.name);
        EXPECT_EQ(event->info.pid, vm.pid);
        ASSERT_EQ(event->info.vcpuMap.size(), vm.vcpuTids.size());
        for (const auto& [vcpu, tid] : vm.vcpuTids) {
            EXPECT_EQ(event->info.vcpuMap.at(static_cast<uint16_t>(vcpu)).tid, tid);
        }
        ASSERT_EQ(event->info.ioThreadMap.size(), vm.ioThreadTids.size());
        for (const auto& [id, tid] : vm.ioThreadTids) {
            EXPECT_EQ(event->info.ioThreadMap.at(static_cast<uint16_t>(id)).tid, tid);
        }
    }
};

std::thread VmEventTest::listener;

// Whether a thread of this process other than the caller waits in the kernel on a lock.
bool AnotherThreadWaitsOnALock() {
    const std::string self = std::to_string(gettid());
    const std::string futex = std::to_string(SYS_futex);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) {
            continue;
        }
        std::ifstream syscall(task.path() / "syscall");
        std::string number;
        if (syscall >> number && number == futex) {
            return true;
        }
    }
    return false;
}

size_t QueuedEvents() {
    std::lock_guard<std::mutex> lock(VmEventProcess::mtx);
    return VmEventProcess::vmEventQueue.size();
}

// The test holds the cache's lock while the VM starts: the listener reads the VM and then
// waits for the cache. Its event must not be queued before the cache holds the VM.
TEST_F(VmEventTest, AStartedVmIsCachedBeforeItsEventIsQueued) {
    std::unique_lock<std::mutex> cacheLock(orv::sched::acquire::LibvirtHelper::dataMutex_);
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-7"));
    // A loaded, sanitized run can take many seconds to deliver the event; the bound only ends a failing test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waiting = AnotherThreadWaitsOnALock();
    }
    ASSERT_TRUE(waiting) << "the listener never reached the cache";
    EXPECT_EQ(QueuedEvents(), 0U) << "queued while the cache could not take the VM";
    cacheLock.unlock();

    ExpectStartOf(NextEvent(), a);
    EXPECT_THAT(Cache(), Contains(Key(a.uuid)));
}

TEST_F(VmEventTest, AStartedVmGivesOneStartEventAndIsCachedBeforeItIsHandled) {
    simhost::VmSpec spec = Spec("a", 2, "0-7");
    spec.ioThreads = {{1, "8-15"}};
    const simhost::Vm a = simhost::StartVm(spec);

    const auto started = NextEvent();
    ExpectStartOf(started, a);
    EXPECT_EQ(static_cast<int>(started->event), 2);
    EXPECT_EQ(started->detail, 0);
    const auto cache = Cache();
    ASSERT_THAT(cache, Contains(Key(a.uuid)));
    EXPECT_EQ(cache.at(a.uuid).pid, a.pid);
    EXPECT_EQ(cache.at(a.uuid).vcpuMap.at(1).tid, a.vcpuTids.at(1));

    const simhost::Vm b = simhost::StartVm(Spec("b", 1, "8-15"));
    ExpectStartOf(NextEvent(), b);  // the next event is b's: a's start was queued once
}

struct StopCase {
    const char* name;
    simhost::StopHow how;
    std::vector<std::pair<int, int>> stops;  // (event type, detail) of each STOP event
    std::vector<std::string> untracked;
};

class VmStopEventTest : public VmEventTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(VmStopEventTest, GivesStopEventsWithTheUuidOnlyAndLeavesTheCache) {
    const StopCase& c = GetParam();
    const simhost::Vm vm = simhost::StartVm(Spec(c.name, 1, "0-7"));
    ExpectStartOf(NextEvent(), vm);

    simhost::StopVm(vm.name, c.how);
    for (const auto& [type, detail] : c.stops) {
        ExpectStopOf(NextEvent(), vm.uuid, type, detail);
    }

    const simhost::Vm marker = simhost::StartVm(Spec("marker", 1, "8-15"));
    ExpectStartOf(NextEvent(), marker);
    EXPECT_THAT(Cache(), Not(Contains(Key(vm.uuid))));
    for (const auto& text : c.untracked) {
        EXPECT_THAT(log->Messages("WARN"), Contains(text));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VmStopEventTest,
                         ::testing::Values(StopCase{"Destroyed", simhost::StopHow::Destroy, {{6, 2}, {5, 1}}, {}},
                                           StopCase{"ShutDownByTheGuest",
                                                    simhost::StopHow::Shutdown,
                                                    {{5, 0}},
                                                    {"Untracked domain event. type=6, detail=1"}},
                                           StopCase{"ShutDownByTheHost", simhost::StopHow::Host, {{6, 2}, {5, 0}}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmEventTest, UntrackedPairsGiveOnlyTheWarningWithTheFullValues) {
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-7"));
    ExpectStartOf(NextEvent(), a);

    simhost::InjectEvent("a", 2, 1);    // started after a migration
    simhost::InjectEvent("a", 5, 2);    // stopped after a crash
    simhost::InjectEvent("a", 261, 2);  // its low 8 bits are the crash too
    simhost::StopVm("a", simhost::StopHow::Shutdown);

    ExpectStopOf(NextEvent(), a.uuid, 5, 0);
    EXPECT_THAT(log->Messages("WARN"), Contains("Untracked domain event. type=2, detail=1"));
    EXPECT_THAT(log->Messages("WARN"), Contains("Untracked domain event. type=5, detail=2"));
    EXPECT_THAT(log->Messages("WARN"), Contains("Untracked domain event. type=261, detail=2"));
}

TEST_F(VmEventTest, EventTypeTwoHundredFiftyEightWithDetailZeroCountsAsAStart) {
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-7"));
    ExpectStartOf(NextEvent(), a);

    simhost::InjectEvent("a", 258, 0);

    const auto event = NextEvent();
    ExpectStartOf(event, a);
    EXPECT_EQ(static_cast<int>(event->event), 2) << "only the low 8 bits are kept";
}

TEST_F(VmEventTest, AStartOfAVmLeftAloneByRuleQueuesNothingAndLeavesTheCache) {
    const simhost::Vm alone = simhost::StartVm(Spec("alone", 2, "3"));
    const simhost::Vm marker = simhost::StartVm(Spec("marker", 1, "8-15"));

    ExpectStartOf(NextEvent(), marker);
    EXPECT_THAT(Cache(), Not(Contains(Key(alone.uuid))));
    EXPECT_THAT(log->Messages("WARN"), Contains("Skip domain, name=alone, uuid=" + alone.uuid));
}

}  // namespace
}  // namespace orv::test
