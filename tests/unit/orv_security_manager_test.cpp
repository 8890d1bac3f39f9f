/*
 * Checks which capability bits are added to a two-element capability array.
 */
#include "orvd/security/orv_security_manager.h"

#include <gtest/gtest.h>

namespace orv::security {
namespace {

TEST(SetCapabilitiesData, AddsOwnerAndDacOverrideToFirstPermittedMaskOnly) {
    // Members are effective, permitted, inheritable. Bits 1 and 3 add 0x2 and 0x8, so permitted
    // 0x100 becomes 0x10a.
    __user_cap_data_struct data[2] = {{0x11, 0x100, 0x22}, {0x33, 0x44, 0x55}};
    SetCapabilitiesData(data);
    EXPECT_EQ(data[0].permitted, 0x10aU);
    EXPECT_EQ(data[0].effective, 0x11U);
    EXPECT_EQ(data[0].inheritable, 0x22U);
    EXPECT_EQ(data[1].effective, 0x33U);
    EXPECT_EQ(data[1].permitted, 0x44U);
    EXPECT_EQ(data[1].inheritable, 0x55U);
}

}  // namespace
}  // namespace orv::security
