/*
 * Exercises the run-time binding to libvirt in three layers: loading and unloading the library,
 * the connection that LibvirtHelper holds, and the event listener loop on its own thread. The
 * simhost calls stop or restart libvirt, inject events and make chosen functions fail, while the
 * outcome is read from return values, captured log lines and the events counted by EventRecorder.
 * The helper, the loaded library, the recorder and Conf::exitFlag are shared by the whole process,
 * and the flag is never set back here, so the cases depend on not sharing a process. Listener
 * cases first wait for an event to arrive, then disturb libvirt, and finally stop the loop through
 * the flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "common/conf.h"
#include "discovery_libvirt_support.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "testkit/simhost.h"

namespace orv::sched::acquire {
namespace {

using namespace std::chrono_literals;
using orv::common::LibvirtModule;
using orv::test::CountMessages;
using orv::test::EventRecorder;
using orv::test::LibvirtMapped;
using orv::test::LogCapture;
using orv::test::WaitUntil;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// CountMessages and Contains compare whole lines, so these texts must equal the logged messages
// exactly, including the punctuation.
const char* const NOT_ALIVE = "Libvirt connect is not alive, try to Reconnect.";
const char* const WAIT_FOR_RECONNECT = "Reconnect libvirt failed. Please check environment. Wait for reconnect...";
const char* const LOOP_EXIT = "Exit flag is true. virEventRunDefaultImpl loop exit.";

// Sets just the name; the other fields keep the defaults of VmSpec.
simhost::VmSpec VmNamed(const std::string& name) {
    simhost::VmSpec spec;
    spec.name = name;
    return spec;
}

// Each case runs alone in a fresh reference host with the standard stand-in libvirt.
class LibvirtBinding : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(LibvirtBinding, LoadsTheRootOwnedLibraryAndResolvesEveryFunction) {
    ASSERT_EQ(LibvirtModule::Init(), 0U);
    // Asks the loader with RTLD_NOLOAD, so the question itself cannot map the library.
    EXPECT_TRUE(LibvirtMapped());
    // Collects one flag per accessor, so a single unresolved function fails the check below.
    std::vector<bool> resolved = {LibvirtModule::VirConnectOpen() != nullptr,
                                  LibvirtModule::VirConnectClose() != nullptr,
                                  LibvirtModule::VirConnectIsAlive() != nullptr,
                                  LibvirtModule::VirEventRegisterDefaultImpl() != nullptr,
                                  LibvirtModule::VirEventRunDefaultImpl() != nullptr,
                                  LibvirtModule::VirConnectDomainEventRegister() != nullptr,
                                  LibvirtModule::VirGetLastError() != nullptr,
                                  LibvirtModule::VirDomainLookupByUuidString() != nullptr,
                                  LibvirtModule::VirConnectListAllDomains() != nullptr,
                                  LibvirtModule::VirDomainGetName() != nullptr,
                                  LibvirtModule::VirDomainGetUUIDString() != nullptr,
                                  LibvirtModule::VirDomainGetID() != nullptr,
                                  LibvirtModule::VirDomainGetInfo() != nullptr,
                                  LibvirtModule::VirDomainFree() != nullptr,
                                  LibvirtModule::VirDomainGetVcpus() != nullptr,
                                  LibvirtModule::VirDomainGetVcpuPinInfo() != nullptr,
                                  LibvirtModule::VirDomainGetIOThreadInfo() != nullptr,
                                  LibvirtModule::VirDomainIOThreadInfoFree() != nullptr,
                                  LibvirtModule::VirDomainGetEmulatorPinInfo() != nullptr};
    EXPECT_THAT(resolved, Not(Contains(false)));
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());

    EXPECT_EQ(LibvirtModule::DeInit(), 0);
    // The cached addresses went with the library: a lookup now fails instead of calling into nothing.
    EXPECT_EQ(LibvirtModule::VirConnectOpen(), nullptr);
    // Unloading twice is allowed: the second call finds nothing loaded and still reports 0.
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
}

TEST_F(LibvirtBinding, UnloadingWaitsForTheLastThreadInsideTheLibrary) {
    ASSERT_EQ(LibvirtModule::Init(), 0U);
    // Held through a pointer so that the case can choose the moment at which the guard is
    // released.
    auto user = std::make_unique<LibvirtModule::UseGuard>();
    ASSERT_TRUE(user->Engaged());

    // Returns 0 at once although a guard is engaged. Blocking here would deadlock the case,
    // because the same thread holds that guard; the unload is put off instead.
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
    EXPECT_NE(LibvirtModule::VirDomainGetName(), nullptr) << "a thread is still inside libvirt: it stays loaded";
    LibvirtModule::UseGuard latecomer;
    EXPECT_FALSE(latecomer.Engaged()) << "no new entry once unloading has begun";

    // The latecomer still exists at this point, but it never engaged, so it does not count as a
    // user and the release of the first guard triggers the unload.
    user.reset();
    EXPECT_EQ(LibvirtModule::VirDomainGetName(), nullptr) << "the last one out unloads";
}

// The helper is a process-wide singleton, so the fixture only refers to it and does not reset it;
// each case calls Init itself, some after preparing a fault.
class LibvirtConnection : public ::testing::Test {
protected:
    LibvirtHelper& helper = LibvirtHelper::GetInstance();
    LogCapture log;
};

TEST_F(LibvirtConnection, InitOpensTheSystemConnectionAndDeInitClosesIt) {
    ASSERT_EQ(helper.Init(), 0U);
    EXPECT_TRUE(helper.IsConnectAlive());
    // ElementsAre demands exactly this one line, so a second connection attempt during Init would
    // fail the case.
    EXPECT_THAT(log.Messages("INFO"), ElementsAre("Start to get libvirt connect"));

    EXPECT_EQ(helper.DeInit(), 0);
    // A null accessor shows that the helper's DeInit also released the library and did not stop at
    // closing the connection.
    EXPECT_EQ(LibvirtModule::VirConnectIsAlive(), nullptr) << "unloaded";
    EXPECT_THAT(log.Messages("INFO"), ElementsAre("Start to get libvirt connect", "Start to close libvirt connect"));
}

TEST_F(LibvirtConnection, LibvirtDownAtStartFailsInitWithErrno) {
    simhost::LibvirtDown();

    EXPECT_EQ(helper.Init(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Libvirt conn failed, please check the virsh environment. " +
                                                   std::to_string(ECONNREFUSED)));
    // Asking after a failed Init must be harmless and answer false.
    EXPECT_FALSE(helper.IsConnectAlive());
}

TEST_F(LibvirtConnection, FailedEventRegistrationFailsInitBeforeConnecting) {
    // libvirt requires the event implementation to be registered before a connection is opened, so
    // a failure at this step has to end Init. The empty INFO log proves that no attempt followed,
    // as an attempt logs "Start to get libvirt connect".
    simhost::SetFault("fail:virEventRegisterDefaultImpl");

    EXPECT_EQ(helper.Init(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Registers default event implementation failed. -1"));
    EXPECT_THAT(log.Messages("INFO"), IsEmpty()) << "no connection attempt";
    EXPECT_FALSE(helper.IsConnectAlive());
}

// With libvirt gone, DeInit skips the close, seen by the absent INFO line, yet it still has to
// succeed and unload the library.
TEST_F(LibvirtConnection, DeInitLeavesADeadConnectionAndUnloads) {
    ASSERT_EQ(helper.Init(), 0U);
    simhost::LibvirtDown();

    EXPECT_EQ(helper.DeInit(), 0);
    EXPECT_THAT(log.Messages("INFO"), Not(Contains("Start to close libvirt connect")));
    EXPECT_EQ(LibvirtModule::VirConnectClose(), nullptr) << "unloaded";
}

TEST_F(LibvirtConnection, ScanMakesOneReconnectAttempt) {
    ASSERT_EQ(helper.Init(), 0U);
    simhost::LibvirtRestart();

    EXPECT_EQ(helper.CheckWithReconnect(), 0U);
    EXPECT_TRUE(helper.IsConnectAlive());
    // The restart made the old connection dead, so the check warned once and then replaced it.
    EXPECT_EQ(CountMessages(log, "WARN", NOT_ALIVE), 1U);

    simhost::LibvirtDown();
    EXPECT_EQ(helper.CheckWithReconnect(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), Contains("Reconnect libvirt failed. Please check environment."));
    // One attempt from Init, one after the restart and one while libvirt is down make three; a
    // retry inside CheckWithReconnect would raise the number.
    EXPECT_EQ(CountMessages(log, "INFO", "Start to get libvirt connect"), 3U) << "one attempt per scan";
}

TEST_F(LibvirtConnection, LookupByUuidFindsRunningVmsOnly) {
    simhost::Vm vm = simhost::StartVm(VmNamed("lookup1"));
    ASSERT_EQ(helper.Init(), 0U);

    void* dom = nullptr;
    EXPECT_EQ(helper.GetDomainConnByUUID(vm.uuid, dom), 0U);
    ASSERT_NE(dom, nullptr);
    // The caller owns the handle that a successful lookup returns and has to free it.
    LibvirtModule::VirDomainFree()(dom);

    simhost::StopVm("lookup1");
    // dom still holds the freed handle here. The failed lookup must overwrite it with null, so
    // that a caller cannot go on using a stale pointer.
    EXPECT_EQ(helper.GetDomainConnByUUID(vm.uuid, dom), 1U);
    EXPECT_EQ(dom, nullptr);
    EXPECT_THAT(log.Messages("ERROR"), Contains("Get domain connect by uuid failed. uuid=" + vm.uuid));
}

TEST_F(LibvirtConnection, FailedRegistrationReportsLibvirtsLastError) {
    ASSERT_EQ(helper.Init(), 0U);
    // Nothing has failed yet on this thread, so there is no error to report and the log must stay
    // empty.
    LibvirtHelper::GetLastError();
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty()) << "no libvirt error on this thread yet";

    simhost::SetFault("fail:virConnectDomainEventRegister");
    EXPECT_EQ(helper.RegisterDomainEvent(&EventRecorder::Callback), 1U);
    // Called directly on the test thread: this works only because the failed registration makes
    // the function return 1 instead of entering its loop.
    EXPECT_EQ(helper.RunEventDefaultImpl(&EventRecorder::Callback), 1U) << "the loop ends at a failed registration";
    std::vector<std::string> errors = log.Messages("ERROR");
    // Guards the two indexes below. More lines may follow, since the second call fails and logs as
    // well.
    ASSERT_GE(errors.size(), 2U);
    EXPECT_EQ(errors[0], "Domain event registry failed.");
    EXPECT_THAT(errors[1], StartsWith("Last libvirt error code: "));
    EXPECT_THAT(errors[1], HasSubstr(", domain: "));
    EXPECT_THAT(errors[1], HasSubstr(", msg: "));
}

TEST_F(LibvirtConnection, CloseWithoutConnectionWarns) {
    ASSERT_EQ(helper.Init(), 0U);
    helper.CloseConn();
    // The first close takes the connection away, so only the second finds none and warns, which
    // gives a count of one.
    helper.CloseConn();
    EXPECT_EQ(CountMessages(log, "WARN", "Libvirt connect is empty."), 1U);
    EXPECT_FALSE(helper.IsConnectAlive());
}

// Readers on several threads while the connection is replaced again and again:
// nobody may be handed a connection that is being closed (the sanitizer build
// turns such a use into a failure).
TEST_F(LibvirtConnection, ReplacementNeverClosesAConnectionInUse) {
    ASSERT_EQ(helper.Init(), 0U);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // The readers use the connection without pause, so that the replacements below have a good
        // chance of meeting a call in progress.
        readers.emplace_back([&] {
            while (!stop.load()) {
                void* dom = nullptr;
                (void)helper.IsConnectAlive();
                (void)helper.GetDomainConnByUUID("00000000-0000-4000-8000-000000000000", dom);
                reads.fetch_add(1);
            }
        });
    }
    int reconnected = 0;
    for (int round = 0; round < 50; ++round) {
        simhost::LibvirtRestart();
        // Each restart kills the current connection, and the check must replace it in its single
        // attempt; 50 rounds therefore have to give 50 successes.
        reconnected += helper.CheckWithReconnect() == 0 ? 1 : 0;
    }
    // Must come before the joins, because the readers loop until they see it.
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(reconnected, 50);
    // Without a completed read the case would have shown nothing about concurrent use.
    EXPECT_GT(reads.load(), 0U);
    EXPECT_TRUE(helper.IsConnectAlive());
}

// The listener loop on a thread of its own, as the daemon runs it.
class ListenerLoop : public LibvirtConnection {
protected:
    // Connects on the test thread first, so the loop starts with an open connection.
    // std::launch::async forces a real thread; a deferred task would not run until someone asked
    // for its result. The function returns void because ASSERT_EQ needs that.
    void StartListener() {
        ASSERT_EQ(helper.Init(), 0U);
        listener =
            std::async(std::launch::async, [this] { return helper.RunEventDefaultImpl(&EventRecorder::Callback); });
    }
    // Injects a life-cycle event until the callback has seen one more event.
    bool EventsFlow(const std::string& vmName) {
        // The recorder keeps its events for the life of the process, so only growth beyond this
        // count means that something new arrived.
        size_t before = EventRecorder::Instance().Count();
        return WaitUntil(
            [&] {
                // Injected again on every poll, about 20 ms apart, because an event sent while no
                // callback is registered is lost. One early injection could miss the new
                // registration after a reconnect.
                simhost::InjectEvent(vmName, simhost::event::kStarted, simhost::event::kStartedBooted);
                return EventRecorder::Instance().Count() > before;
            },
            60s);
    }
    // Sets the flag and collects the loop's result. The 99 stands for a loop that did not end
    // within 60 seconds and differs from the 0 and 1 that the loop returns in these cases. It may
    // be called once per listener, since get() uses up the future.
    uint32_t StopListener() {
        Conf::exitFlag.store(true);
        return listener.wait_for(60s) == std::future_status::ready ? listener.get() : 99;
    }

    // The destructor of a future from std::async waits for its thread, so a case has to set the
    // exit flag before it ends. As a member of the derived class it is destroyed before the
    // inherited log, so the capture outlives the loop.
    std::future<uint32_t> listener;
};

TEST_F(ListenerLoop, LibvirtRestartLeadsToReconnectAndNewRegistration) {
    simhost::StartVm(VmNamed("listen1"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen1"));

    simhost::LibvirtRestart();
    // Exactly one warning is expected: the listener notices the dead connection once and then
    // works on the new one.
    EXPECT_TRUE(WaitUntil([&] { return CountMessages(log, "WARN", NOT_ALIVE) == 1; }, 60s));
    EXPECT_TRUE(EventsFlow("listen1")) << "events reach the callback on the new connection";

    EXPECT_EQ(StopListener(), 0U);
    EXPECT_THAT(log.Messages("INFO"), Contains(LOOP_EXIT));
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

// Whoever reconnects first, the listener's callback must end up registered on the live connection.
TEST_F(ListenerLoop, ReconnectByTheScanStillGetsTheCallbackRegistered) {
    simhost::StartVm(VmNamed("listen2"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen2"));

    simhost::LibvirtRestart();
    // Here the test thread plays the scan and may replace the connection before the listener
    // notices. The listener then finds a live connection that lacks its callback and must still
    // register it.
    ASSERT_EQ(helper.CheckWithReconnect(), 0U);
    EXPECT_TRUE(EventsFlow("listen2"));
    EXPECT_EQ(StopListener(), 0U);
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty()) << "no double registration on one connection";
}

// libvirt gone again between the reconnect and the registration: the listener retries in its
// next 5-second cycle instead of ending, so the events of the new connection still arrive.
TEST_F(ListenerLoop, FailedRegistrationAfterAReconnectIsRetried) {
    simhost::StartVm(VmNamed("listen4"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen4"));

    // Set before the restart so that the fault is already in place when the listener registers on
    // its new connection.
    simhost::SetFault("fail:virConnectDomainEventRegister");
    simhost::LibvirtRestart();
    ASSERT_TRUE(WaitUntil([&] { return CountMessages(log, "ERROR", "Domain event registry failed.") == 1; }, 60s));
    // Cleared soon after the first failure is logged, well within the 5-second cycle, so the next
    // try can succeed.
    simhost::SetFault("fail:virConnectDomainEventRegister", false);
    EXPECT_EQ(listener.wait_for(1s), std::future_status::timeout) << "the listener did not give up";
    EXPECT_TRUE(EventsFlow("listen4")) << "registered again in the next cycle";

    EXPECT_EQ(StopListener(), 0U);
    // Still one: the retry registered the callback without another failure.
    EXPECT_EQ(CountMessages(log, "ERROR", "Domain event registry failed."), 1U);
}

TEST_F(ListenerLoop, WaitsFiveSecondsPerCycleWhileLibvirtStaysDown) {
    simhost::StartVm(VmNamed("listen5"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen5"));
    simhost::LibvirtDown();
    ASSERT_TRUE(WaitUntil([&] { return CountMessages(log, "WARN", WAIT_FOR_RECONNECT) == 1; }, 60s));

    // A loaded run only delays the next attempt: at most one more within 7 seconds, and it does come.
    std::this_thread::sleep_for(7s);
    // With the first warning at 0 seconds, the next are due at about 5 and 10, so a 7-second sleep
    // can take in only the one at 5.
    EXPECT_LE(CountMessages(log, "WARN", WAIT_FOR_RECONNECT), 2U) << "one attempt per 5-second cycle";
    EXPECT_TRUE(WaitUntil([&] { return CountMessages(log, "WARN", WAIT_FOR_RECONNECT) >= 2; }, 60s))
        << "no further attempt";
    // The flag is seen only once the current wait is over.
    EXPECT_EQ(StopListener(), 0U);
    EXPECT_THAT(log.Messages("INFO"), Contains(LOOP_EXIT));
}

TEST_F(ListenerLoop, FailedIterationIsLoggedAndTheLoopGoesOn) {
    simhost::StartVm(VmNamed("listen3"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen3"));
    // Makes the loop's own iteration fail while the connection and the registration stay as they
    // are.
    simhost::SetFault("fail:virEventRunDefaultImpl");
    ASSERT_TRUE(WaitUntil([&] { return CountMessages(log, "ERROR", "Failed to run event loop") >= 1; }, 60s));
    // Each failed iteration is followed by a 5-second pause: at most one more in 7 seconds.
    std::this_thread::sleep_for(7s);
    EXPECT_LE(CountMessages(log, "ERROR", "Failed to run event loop"), 2U);
    simhost::SetFault("fail:virEventRunDefaultImpl", false);

    // The callback was not lost, so events arrive again once the pause in progress is over; the
    // 60-second limit leaves ample room for it.
    EXPECT_TRUE(EventsFlow("listen3"));
    EXPECT_EQ(StopListener(), 0U);
}

TEST_F(ListenerLoop, StopUnloadsTheLibraryOnlyAfterTheListenerLeftIt) {
    simhost::StartVm(VmNamed("listen4"));
    StartListener();
    ASSERT_TRUE(EventsFlow("listen4"));

    // Done by hand instead of through StopListener, because DeInit has to be called while the
    // listener may still be inside the library.
    Conf::exitFlag.store(true);
    // Reports 0 without waiting for the listener. The actual unload falls to whoever leaves last,
    // so the null accessor is checked only after the loop has returned.
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
    ASSERT_EQ(listener.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0U);
    EXPECT_EQ(LibvirtModule::VirConnectOpen(), nullptr) << "unloaded once the listener left";
}

}  // namespace
}  // namespace orv::sched::acquire
