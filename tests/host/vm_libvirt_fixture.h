#ifndef ORV_TESTS_HOST_VM_LIBVIRT_FIXTURE_H
#define ORV_TESTS_HOST_VM_LIBVIRT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/vm_info.h"
#include "log_capture.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "testkit/simhost.h"
#include "util/dynamic_bitset.h"

namespace orv::test {

inline simhost::VmSpec Spec(const std::string& name, int vcpus, const std::string& pin) {
    simhost::VmSpec spec;
    spec.name = name;
    spec.vcpus = vcpus;
    spec.pin = pin;
    return spec;
}

inline std::set<uint16_t> Cpus(const orv::common::DynamicBitset& bits) {
    return orv::common::Bitset::GetDynamicBitsetAreaSet(bits);
}

inline orv::common::VmInfoMap Cache() {
    orv::common::VmInfoMap out;
    orv::sched::acquire::LibvirtHelper::GetCache(out);
    return out;
}

// Texts of the expected log lines name the machine's UUID, known only once it runs.
inline std::string WithUuid(std::string text, const std::string& uuid) {
    const std::string mark = "{uuid}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), uuid);
    }
    return text;
}

// The topology and the connection to the stand-in libvirt, set up once per test process;
// every case starts with an empty cache and fresh log lines, and stops the VMs it started.
class LibvirtHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(orv::sched::acquire::CpuHelper::Init(), 0U);
        orv::sched::acquire::CpuHelper::GetInstance().GenCpuTopology();
        ASSERT_EQ(orv::sched::acquire::LibvirtHelper::GetInstance().Init(), 0U);
    }

    void SetUp() override {
        orv::sched::Args::rangeAffinity = true;
        orv::sched::acquire::LibvirtHelper::UpdateCache({});
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override {
        for (const auto& vm : simhost::ListVms()) {
            simhost::StopVm(vm.name);
        }
    }

    orv::sched::acquire::LibvirtHelper& helper = orv::sched::acquire::LibvirtHelper::GetInstance();
    std::unique_ptr<LogCapture> log;
};

}  // namespace orv::test

#endif
