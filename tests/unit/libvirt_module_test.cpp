/*
 * Tests the layer that hands out libvirt function pointers, in the state where the library has not
 * been loaded. A table pairs each accessor with the C function name it must report, and one
 * parameterised test calls them through a common bool wrapper. Separate tests cover the
 * hexadecimal text of return codes, which ends the accessors' error messages, and the behaviour of
 * shutdown and the use guard without a library.
 */
#include "libvirt_module/libvirt_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "log_capture.h"

namespace orv::common {
namespace {

using orv::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct RetCodeCase {
    const char* name;
    unsigned int code;
    const char* text;
};

void PrintTo(const RetCodeCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatRetCodeTest : public ::testing::TestWithParam<RetCodeCase> {};

// The code is written in base 16, so 255 becomes FF and 16 becomes 10, which is easily misread as
// decimal ten.
TEST_P(FormatRetCodeTest, RendersUpperCaseHexWithoutPrefixOrPadding) {
    EXPECT_EQ(formatRetCode(GetParam().code), GetParam().text);
}

// RET_UNAVAILABLE is 12, hence the C. The last value is the largest of 32 bits and would show a
// signed conversion as a minus sign or a wrong digit count. The case names become part of the test
// names, so they must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codes, FormatRetCodeTest,
                         ::testing::Values(RetCodeCase{"Zero", 0, "retCode=0"}, RetCodeCase{"TenIsA", 10, "retCode=A"},
                                           RetCodeCase{"Unavailable", RET_UNAVAILABLE, "retCode=C"},
                                           RetCodeCase{"SixteenHasTwoDigits", 16, "retCode=10"},
                                           RetCodeCase{"ByteMax", 255, "retCode=FF"},
                                           RetCodeCase{"AllBitsSet", 4294967295U, "retCode=FFFFFFFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unit tests never load libvirt, so every accessor must fail, log its own
// libvirt name and keep failing on every call.
struct AccessorCase {
    const char* libvirtName;
    // The accessors return different function pointer types; wrapping them as a call that yields
    // bool lets them share one table.
    std::function<bool()> resolves;
};

void PrintTo(const AccessorCase& c, std::ostream* os) {
    *os << c.libvirtName;
}

// Fn is deduced from the accessor's return type. The lambda stores just the accessor's address, so
// nothing is looked up or logged while the table is built; the lookup happens when the test calls
// it.
template <typename Fn>
std::function<bool()> Resolves(Fn (*accessor)()) {
    return [accessor] { return accessor() != nullptr; };
}

class UnloadedAccessorTest : public ::testing::TestWithParam<AccessorCase> {};

// Two calls must leave exactly two errors. A first failure that was remembered and then returned
// silently would leave one and fail here. The match stops before the code's value, so the test
// does not depend on why the lookup failed.
TEST_P(UnloadedAccessorTest, FailsAndLogsItsLibvirtNameAtEveryCall) {
    LogCapture log;
    EXPECT_FALSE(GetParam().resolves());
    EXPECT_FALSE(GetParam().resolves());
    std::string expected = std::string("Get ") + GetParam().libvirtName + " ptr failed, retCode=";
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(StartsWith(expected), StartsWith(expected)));
}

// The string is the exact libvirt symbol and may differ in case from the accessor, as in
// virDomainLookupByUUIDString and VirDomainLookupByUuidString. An accessor that looks up its
// neighbour's symbol fails because the logged name is wrong. A new accessor needs its own row here
// to be covered.
INSTANTIATE_TEST_SUITE_P(
    AllNineteen, UnloadedAccessorTest,
    ::testing::Values(
        AccessorCase{"virConnectOpen", Resolves(&LibvirtModule::VirConnectOpen)},
        AccessorCase{"virConnectClose", Resolves(&LibvirtModule::VirConnectClose)},
        AccessorCase{"virConnectIsAlive", Resolves(&LibvirtModule::VirConnectIsAlive)},
        AccessorCase{"virEventRegisterDefaultImpl", Resolves(&LibvirtModule::VirEventRegisterDefaultImpl)},
        AccessorCase{"virEventRunDefaultImpl", Resolves(&LibvirtModule::VirEventRunDefaultImpl)},
        AccessorCase{"virConnectDomainEventRegister", Resolves(&LibvirtModule::VirConnectDomainEventRegister)},
        AccessorCase{"virGetLastError", Resolves(&LibvirtModule::VirGetLastError)},
        AccessorCase{"virDomainLookupByUUIDString", Resolves(&LibvirtModule::VirDomainLookupByUuidString)},
        AccessorCase{"virConnectListAllDomains", Resolves(&LibvirtModule::VirConnectListAllDomains)},
        AccessorCase{"virDomainGetName", Resolves(&LibvirtModule::VirDomainGetName)},
        AccessorCase{"virDomainGetUUIDString", Resolves(&LibvirtModule::VirDomainGetUUIDString)},
        AccessorCase{"virDomainGetID", Resolves(&LibvirtModule::VirDomainGetID)},
        AccessorCase{"virDomainGetInfo", Resolves(&LibvirtModule::VirDomainGetInfo)},
        AccessorCase{"virDomainFree", Resolves(&LibvirtModule::VirDomainFree)},
        AccessorCase{"virDomainGetVcpus", Resolves(&LibvirtModule::VirDomainGetVcpus)},
        AccessorCase{"virDomainGetVcpuPinInfo", Resolves(&LibvirtModule::VirDomainGetVcpuPinInfo)},
        AccessorCase{"virDomainGetIOThreadInfo", Resolves(&LibvirtModule::VirDomainGetIOThreadInfo)},
        AccessorCase{"virDomainIOThreadInfoFree", Resolves(&LibvirtModule::VirDomainIOThreadInfoFree)},
        AccessorCase{"virDomainGetEmulatorPinInfo", Resolves(&LibvirtModule::VirDomainGetEmulatorPinInfo)}),
    [](const auto& info) { return std::string(info.param.libvirtName); });

// The second call shows that shutdown may be repeated and still succeeds with nothing to unload.
TEST(LibvirtModuleUnloaded, DeInitWithoutLibraryReturnsZeroEveryTime) {
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
    EXPECT_EQ(LibvirtModule::DeInit(), 0);
}

// Creating the guard is allowed without a library, so its holder has to ask Engaged before relying
// on libvirt.
TEST(LibvirtModuleUnloaded, UseGuardStaysDisengagedWithoutLibrary) {
    LibvirtModule::UseGuard guard;
    EXPECT_FALSE(guard.Engaged());
}

}  // namespace
}  // namespace orv::common
