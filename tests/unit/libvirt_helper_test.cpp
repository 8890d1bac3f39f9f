/*
 * Drives the libvirt wrapper while no libvirt library is loaded and checks which status and which
 * log messages come out. The helper is a process-wide singleton shared by the tests, while each
 * test gets its own LogCapture and so sees just the messages of its own calls. Closing, scanning
 * and shutting down each have their own expected outcome, apart from the common status for a
 * missing function.
 */
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace orv::sched::acquire {
namespace {

using orv::common::RET_FAILED;
using orv::common::RET_UNAVAILABLE;
using orv::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Supplies a valid, non-null callback address, so a failing registration cannot be blamed on the
// argument.
int IgnoreEvent(void*, void*, int, int, void*) {
    return 0;
}

// Without a loaded library every operation must turn the missing libvirt
// function into its status, never call through a null address.
class UnloadedLibvirtHelperTest : public ::testing::Test {
protected:
    LibvirtHelper& helper = LibvirtHelper::GetInstance();
    LogCapture log;
    const DomainEventCallback callback = &IgnoreEvent;
};

TEST_F(UnloadedLibvirtHelperTest, CloseWithoutConnectionWarnsThatItIsEmpty) {
    helper.CloseConn();
    EXPECT_THAT(log.Messages("INFO"), ElementsAre("Start to close libvirt connect"));
    EXPECT_THAT(log.Messages("WARN"), ElementsAre("Libvirt connect is empty."));
}

TEST_F(UnloadedLibvirtHelperTest, MissingFunctionsGiveStatusTwelve) {
    // Pointing the variable at itself gives a recognisable non-null value, so any write by the
    // failed lookup shows up.
    void* dom = &dom;
    EXPECT_EQ(helper.Connect(), RET_UNAVAILABLE);
    EXPECT_EQ(helper.GetDomainConnByUUID("1f0e7e5c-0000-4000-8000-000000000001", dom), RET_UNAVAILABLE);
    EXPECT_EQ(dom, &dom) << "dom stays unchanged when the lookup cannot be resolved";
    EXPECT_EQ(helper.RegisterDomainEvent(callback), RET_UNAVAILABLE);
    EXPECT_EQ(helper.RunEventDefaultImpl(callback), RET_UNAVAILABLE);
    EXPECT_EQ(LibvirtHelper::RegisterEventDefaultImpl(), RET_UNAVAILABLE);
}

// The failed liveness check leads to a close, which adds the second warning, and then to a connect
// attempt. The result is RET_FAILED, not the RET_UNAVAILABLE that Connect itself returns. The
// error check uses Contains because failed function lookups log errors as well.
TEST_F(UnloadedLibvirtHelperTest, ScanReconnectFailureIsReportedAsOne) {
    EXPECT_FALSE(helper.IsConnectAlive());
    EXPECT_EQ(helper.CheckWithReconnect(), RET_FAILED);
    EXPECT_THAT(log.Messages("WARN"),
                ElementsAre("Libvirt connect is not alive, try to Reconnect.", "Libvirt connect is empty."));
    EXPECT_THAT(log.Messages("ERROR"), testing::Contains("Reconnect libvirt failed. Please check environment."));
}

TEST_F(UnloadedLibvirtHelperTest, LastErrorWithoutLibraryLogsOnlyTheLookup) {
    LibvirtHelper::GetLastError();
    // The text is matched by prefix because a return code follows it.
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(StartsWith("Get virGetLastError ptr failed, ")));
    EXPECT_THAT(log.Messages("INFO"), IsEmpty());
}

// A start-up that fails before libvirt was loaded ends with this call: it must stay silent.
TEST_F(UnloadedLibvirtHelperTest, DeInitWithoutLibraryReturnsZeroAndLogsNothing) {
    EXPECT_EQ(helper.DeInit(), 0);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace orv::sched::acquire
