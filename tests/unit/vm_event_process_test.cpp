/*
 * Drives the static VmEventProcess queue and its libvirt callback directly, reading the queue,
 * mutex and exit flag as shared global state. Queue tests run Pop on a second thread and judge
 * blocking by whether its future becomes ready within a short wait. Callback tests pass raw event
 * and detail numbers, then check the return value, the captured log text and that nothing was
 * queued. Because the state outlives each test, the base fixture resets it before and after every
 * case.
 */
#include "orvd/acquire/libvirt_helper/vm_event_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/conf.h"
#include "log_capture.h"

namespace orv::sched {
namespace {

using acquire::VmEventInfo;
using acquire::VmEventType;
using orv::test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How long a Pop is given to return when it must not; proves blocking, not speed.
constexpr auto BLOCK_CHECK = std::chrono::milliseconds(100);

// The callback fixtures further down derive from this one, so they get the same reset and can
// expect an empty queue at the start.
class VmEventQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // Clears the flag as well as the queue: a flag left true by one test would make Pop return 1
    // at once in the next. The queue is replaced under the mutex that guards it.
    static void Reset() {
        Conf::exitFlag = false;
        std::lock_guard<std::mutex> lock(VmEventProcess::mtx);
        VmEventProcess::vmEventQueue = {};
    }

    static VmEventInfo Event(VmEventType type, const std::string& uuid) {
        VmEventInfo event;
        event.type = type;
        event.info.uuid = uuid;
        return event;
    }

    // Runs Pop on its own thread; the future carries its status and the event taken.
    static std::future<std::pair<uint32_t, VmEventInfo>> PopAsync() {
        // The async policy is required, since a deferred task would never start under wait_for and
        // would look like a blocked Pop. The future's destructor waits for the thread, so a test
        // must let Pop return before the future goes out of scope.
        return std::async(std::launch::async, [] {
            VmEventInfo out;
            const uint32_t status = VmEventProcess::Pop(out);
            return std::make_pair(status, out);
        });
    }

    // False means Pop was still waiting after the full 100 ms; true comes back as soon as it
    // finishes. The result is not consumed, so this can be repeated before the single get().
    static bool Returns(std::future<std::pair<uint32_t, VmEventInfo>>& pop) {
        return pop.wait_for(BLOCK_CHECK) == std::future_status::ready;
    }
};

TEST_F(VmEventQueueTest, EventsComeOutFirstInFirstOutAsIndependentCopies) {
    VmEventInfo start = Event(VmEventType::START, "a");
    start.info.vcpuMap[0].tid = 42;
    VmEventProcess::Push(start);
    VmEventProcess::Push(Event(VmEventType::STOP, "b"));
    // Changes the caller's object after the push. The queued event must still hold 42, not 7,
    // which shows that Push stored its own copy.
    start.info.vcpuMap[0].tid = 7;

    VmEventInfo out;
    ASSERT_EQ(VmEventProcess::Pop(out), 0U);
    EXPECT_EQ(out.type, VmEventType::START);
    EXPECT_EQ(out.info.uuid, "a");
    EXPECT_EQ(out.info.vcpuMap[0].tid, 42);
    ASSERT_EQ(VmEventProcess::Pop(out), 0U);
    EXPECT_EQ(out.type, VmEventType::STOP);
    EXPECT_EQ(out.info.uuid, "b");
    EXPECT_TRUE(VmEventProcess::vmEventQueue.empty());
}

TEST_F(VmEventQueueTest, PopBlocksUntilPush) {
    auto pop = PopAsync();
    ASSERT_FALSE(Returns(pop));

    VmEventProcess::Push(Event(VmEventType::START, "a"));

    ASSERT_TRUE(Returns(pop));
    // get() empties the future, so status and event are taken from one call.
    const auto [status, event] = pop.get();
    EXPECT_EQ(status, 0U);
    EXPECT_EQ(event.info.uuid, "a");
}

TEST_F(VmEventQueueTest, StopWithoutTheFlagLetsPopWaitAgain) {
    auto pop = PopAsync();
    ASSERT_FALSE(Returns(pop));

    // Stop wakes the waiter, but with the flag false and the queue empty it must go back to
    // waiting. The later push then ends the wait with status 0.
    VmEventProcess::Stop();
    EXPECT_FALSE(Returns(pop));

    VmEventProcess::Push(Event(VmEventType::STOP, "b"));
    ASSERT_TRUE(Returns(pop));
    EXPECT_EQ(pop.get().first, 0U);
}

TEST_F(VmEventQueueTest, AWaitingPopReturnsOneOnceTheFlagIsSetAndStopCalled) {
    auto pop = PopAsync();
    ASSERT_FALSE(Returns(pop));

    // The flag is set before Stop, because a waiter woken while it is still false would wait
    // again.
    Conf::exitFlag = true;
    VmEventProcess::Stop();

    ASSERT_TRUE(Returns(pop));
    EXPECT_EQ(pop.get().first, 1U);
}

TEST_F(VmEventQueueTest, AfterTheFlagPopReturnsOneAtOnceEvenWithEventsQueued) {
    VmEventProcess::Push(Event(VmEventType::START, "a"));
    Conf::exitFlag = true;
    VmEventProcess::Stop();

    VmEventInfo out;
    // The flag outranks queued events: Pop gives 1, leaves the output untouched and keeps the one
    // event in the queue.
    EXPECT_EQ(VmEventProcess::Pop(out), 1U);
    EXPECT_TRUE(out.info.uuid.empty());
    EXPECT_EQ(VmEventProcess::vmEventQueue.size(), 1U);
}

class VmEventCallbackTest : public VmEventQueueTest {
protected:
    LogCapture log;
    void* dom = &dom;  // any non-null handle: these cases never reach libvirt successfully
};

TEST_F(VmEventCallbackTest, ANullDomainIsIgnoredSilently) {
    // Type 2 with detail 0 is a followed pair, so the result 1 and the silence come from the null
    // domain alone.
    EXPECT_EQ(VmEventProcess::EventCallback(nullptr, nullptr, 2, 0, nullptr), 1);
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_TRUE(VmEventProcess::vmEventQueue.empty());
}

// The name becomes the test's suffix, so it must be unique in its suite and hold only letters,
// digits and underscores.
struct UntrackedCase {
    const char* name;
    int event;
    int detail;
    const char* warning;
};

class UntrackedEventTest : public VmEventCallbackTest, public ::testing::WithParamInterface<UntrackedCase> {};

TEST_P(UntrackedEventTest, IsOnlyWarnedAboutWithItsFullValues) {
    const UntrackedCase& c = GetParam();

    EXPECT_EQ(VmEventProcess::EventCallback(nullptr, dom, c.event, c.detail, nullptr), 0);

    EXPECT_THAT(log.Messages("WARN"), ElementsAre(c.warning));
    EXPECT_THAT(log.Messages("INFO"), IsEmpty());
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
    EXPECT_TRUE(VmEventProcess::vmEventQueue.empty());
}

// Matching looks at low eight bits but the warning prints the original numbers: 258 reduces to 2,
// and 2 with detail 1 is not followed, yet the text says type=258.
INSTANTIATE_TEST_SUITE_P(
    Pairs, UntrackedEventTest,
    ::testing::Values(
        UntrackedCase{"StartedAfterMigration", 2, 1, "Untracked domain event. type=2, detail=1"},
        UntrackedCase{"StartedAfterWakeUp", 2, 4, "Untracked domain event. type=2, detail=4"},
        UntrackedCase{"StoppedAfterCrash", 5, 2, "Untracked domain event. type=5, detail=2"},
        UntrackedCase{"Suspended", 3, 0, "Untracked domain event. type=3, detail=0"},
        UntrackedCase{"ShutdownByGuest", 6, 0, "Untracked domain event. type=6, detail=0"},
        UntrackedCase{"Defined", 0, 0, "Untracked domain event. type=0, detail=0"},
        UntrackedCase{"HighBitsOfAnUnmappedPairAreShown", 258, 1, "Untracked domain event. type=258, detail=1"},
        UntrackedCase{"NegativeValuesAreShownSigned", -1, -3, "Untracked domain event. type=-1, detail=-3"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TrackedCase {
    const char* name;
    int event;
    int detail;
    const char* received;
};

class TrackedEventTest : public VmEventCallbackTest, public ::testing::WithParamInterface<TrackedCase> {};

// Without libvirt the machine cannot be read, so a followed event is received but never queued.
TEST_P(TrackedEventTest, IsReceivedByItsLowEightBitsAndNotQueuedWhenTheMachineCannotBeRead) {
    const TrackedCase& c = GetParam();

    // Any non-zero value passes, in contrast to the 0 returned for untracked pairs.
    EXPECT_NE(VmEventProcess::EventCallback(nullptr, dom, c.event, c.detail, nullptr), 0);

    EXPECT_THAT(log.Messages("INFO"), ElementsAre(c.received));
    EXPECT_THAT(log.Messages("WARN"), IsEmpty());
    EXPECT_TRUE(VmEventProcess::vmEventQueue.empty());
}

// The logged id is the mapped event type, not the raw number: 2 for a start, 3 for a stop. Only
// the low eight bits count, so 258 (256 + 2) acts as 2 and detail 256 as 0. Pairs 5/0, 5/1 and 6/2
// all map to 3.
INSTANTIATE_TEST_SUITE_P(
    Pairs, TrackedEventTest,
    ::testing::Values(TrackedCase{"Booted", 2, 0, "Receive domain event. id=2"},
                      TrackedCase{"EventTypeTwoHundredFiftyEightIsAStart", 258, 0, "Receive domain event. id=2"},
                      TrackedCase{"DetailTwoHundredFiftySixIsDetailZero", 5, 256, "Receive domain event. id=3"},
                      TrackedCase{"StoppedAfterShutdown", 5, 0, "Receive domain event. id=3"},
                      TrackedCase{"Destroyed", 5, 1, "Receive domain event. id=3"},
                      TrackedCase{"ShutdownByHost", 6, 2, "Receive domain event. id=3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::sched
