#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_libvirt_support.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"

namespace orv::sched::acquire {
namespace {

using orv::common::LibvirtModule;
using orv::test::LibvirtMapped;
using orv::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each suite runs alone, with the stand-in libvirt variant its name describes.
class LibvirtVariant : public ::testing::Test {
protected:
    LogCapture log;
};

class WrongGroupLibvirt : public LibvirtVariant {};

TEST_F(WrongGroupLibvirt, IsRefusedWithoutLoading) {
    EXPECT_EQ(LibvirtModule::Init(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("load libvirt.so.0 failed, it has wrong owner right"));
    EXPECT_FALSE(LibvirtMapped());
}

class AbsentLibvirt : public LibvirtVariant {};

TEST_F(AbsentLibvirt, ReportsTheMissingFileOnStandardError) {
    ::testing::internal::CaptureStderr();
    uint32_t ret = LibvirtModule::Init();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(ret, 1U);
    EXPECT_EQ(err,
              "Error\xEF\xBC\x9A"
              "can not get file status file: " +
                  orv::common::LIBVIRT_LIB_PATH + "\n");
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("load libvirt.so.0 failed, it has wrong owner right"));
    EXPECT_EQ(LibvirtHelper::GetInstance().Init(), 1U);
}

// Root-owned, so the owner check passes, but the loader refuses it.
class NotALibraryLibvirt : public LibvirtVariant {};

TEST_F(NotALibraryLibvirt, FailsToLoadWithTheLoadersCode) {
    EXPECT_EQ(LibvirtModule::Init(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(MatchesRegex("load libvirt\\.so\\.0 failed, retCode=[0-9A-F]+")));
    EXPECT_FALSE(LibvirtMapped());
}

class LibvirtWithoutIoThreadInfo : public LibvirtVariant {};

TEST_F(LibvirtWithoutIoThreadInfo, OnlyThatAccessorFailsAtEveryCall) {
    ASSERT_EQ(LibvirtModule::Init(), 0U);
    EXPECT_EQ(LibvirtModule::VirDomainGetIOThreadInfo(), nullptr);
    EXPECT_EQ(LibvirtModule::VirDomainGetIOThreadInfo(), nullptr);
    EXPECT_NE(LibvirtModule::VirDomainIOThreadInfoFree(), nullptr);
    EXPECT_NE(LibvirtModule::VirDomainGetEmulatorPinInfo(), nullptr);
    EXPECT_NE(LibvirtModule::VirConnectOpen(), nullptr);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(StartsWith("Get virDomainGetIOThreadInfo ptr failed, retCode="),
                                                   StartsWith("Get virDomainGetIOThreadInfo ptr failed, retCode=")));
}

class LibvirtWithoutEventRegistration : public LibvirtVariant {};

TEST_F(LibvirtWithoutEventRegistration, InitFailsWithOneBeforeConnecting) {
    EXPECT_EQ(LibvirtHelper::GetInstance().Init(), 1U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(StartsWith("Get virEventRegisterDefaultImpl ptr failed, ")));
    EXPECT_THAT(log.Messages("INFO"), IsEmpty()) << "no connection attempt";
}

class LibvirtWithoutEventLoop : public LibvirtVariant {};

int IgnoreEvent(void*, void*, int, int, void*) {
    return 0;
}

TEST_F(LibvirtWithoutEventLoop, ListenerReturnsTwelve) {
    ASSERT_EQ(LibvirtHelper::GetInstance().Init(), 0U);
    EXPECT_EQ(LibvirtHelper::GetInstance().RunEventDefaultImpl(&IgnoreEvent), 12U);
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(StartsWith("Get virEventRunDefaultImpl ptr failed, ")));
}

}  // namespace
}  // namespace orv::sched::acquire
