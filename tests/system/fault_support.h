#ifndef ORV_TESTS_SYSTEM_FAULT_SUPPORT_H
#define ORV_TESTS_SYSTEM_FAULT_SUPPORT_H

// Cases of one fault test share a simulated host: each starts without VMs, with libvirt up and
// with an empty log, so that its counts of log lines are its own.
#include <gtest/gtest.h>

#include "running_support.h"

namespace orv::test {

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { ResetHostForNextCase(); }
};

template <typename Param>
class FaultTestWithParam : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { ResetHostForNextCase(); }
};

}  // namespace orv::test

#endif
