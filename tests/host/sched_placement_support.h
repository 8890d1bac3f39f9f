/*
 * Connects a simulated host to the scheduler under test. A started VM is converted into the record
 * that discovery would deliver, the fixture's scheduler books slots for it, and the test then
 * reads the cgroup files back to see what was pinned. The topology and the libvirt connection must
 * be ready before any of this, so SetUp prepares both.
 */
#ifndef ORV_TESTS_HOST_SCHED_PLACEMENT_SUPPORT_H
#define ORV_TESTS_HOST_SCHED_PLACEMENT_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "sched_test_support.h"
#include "testkit/simhost.h"
#include "unit/log_capture.h"
#include "util/string_util.h"

namespace orv::test {

// A file that cannot be opened gives the same empty string as an empty file, so existence needs a
// check of its own.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// What discovery reports for a simulated VM: its threads and its libvirt pinning.
inline common::VmInfo VmInfoOf(const simhost::Vm& vm) {
    common::VmInfo info;
    info.uuid = vm.uuid;
    info.name = vm.name;
    info.pid = vm.pid;
    info.emulatorCpuMap = HostMask(common::StringUtil::ParseStringRange(vm.emulatorPin));
    for (size_t v = 0; v < vm.vcpuPins.size(); ++v) {
        common::VcpuInfo& vcpu = info.vcpuMap[static_cast<uint16_t>(v)];
        const std::set<uint16_t> cpus = common::StringUtil::ParseStringRange(vm.vcpuPins[v]);
        vcpu.tid = vm.vcpuTids.at(static_cast<int>(v));
        vcpu.numaIds = NodesOf(cpus);
        vcpu.cpuMap = HostMask(cpus);
    }
    for (const auto& [id, pin] : vm.ioThreadPins) {
        common::IoThreadInfo& ioThread = info.ioThreadMap[static_cast<uint16_t>(id)];
        ioThread.tid = vm.ioThreadTids.at(id);
        ioThread.cpuMap = HostMask(common::StringUtil::ParseStringRange(pin));
    }
    return info;
}

// A scheduler over the simulated host's topology, connected to its libvirt.
class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(simhost::InsideSimulatedHost());
        ASSERT_EQ(sched.InitClusterInfo(), 0U);
        ASSERT_EQ(sched::acquire::LibvirtHelper::GetInstance().Init(), 0U);
    }
    void TearDown() override { (void)sched::acquire::LibvirtHelper::GetInstance().DeInit(); }

    // Chooses the VM's node, stores its domain and allocates it; returns the stored entry.
    common::VmDomain& ChooseAndAlloc(const common::VmInfo& info) {
        sched::NumaUsedCpuMap used = sched.GetNumaUsedCpuMap();
        common::VmDomain domain;
        EXPECT_EQ(sched.UpdateDomainInfo_(info, used, domain), 0U);
        // The reference points into sched.domainMap, so later changes to the entry show through
        // it. If no domain was stored under this key, at() throws and ends the test.
        common::VmDomain& stored = sched.domainMap.at(common::DomainKey(domain.uuid, domain.numaId));
        EXPECT_EQ(sched.Alloc(stored), 0U);
        return stored;
    }

    // Declared before sched, so it is constructed first and destroyed last.
    SchedArgsGuard args;
    SchedModel sched;
};

}  // namespace orv::test

#endif
