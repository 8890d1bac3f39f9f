#ifndef ORV_TESTS_REALSTACK_REALSTACK_FIXTURE_H
#define ORV_TESTS_REALSTACK_REALSTACK_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "guests.h"
#include "kernel_view.h"
#include "machine_stack.h"
#include "orvd_run.h"

// A skip says why on a line of its own, which the test script gathers into its summary.
#define REALSTACK_SKIP(why)                             \
    do {                                                \
        std::printf("realstack: skipped: %s\n", (why)); \
        GTEST_SKIP() << (why);                          \
    } while (0)

namespace orv::realstack {

// Far above one five-second pass of orvd plus a guest start, also on a busy machine: the layer
// waits on conditions and never on the clock, so only a broken placement runs into this.
constexpr std::chrono::seconds kPlacementTimeout{60};

// Set by main from the command line.
Programs& TestPrograms();

// One real-stack test: the machine lock, KVM access, the libvirt daemons and the guests, each
// taken down again at the end in the reverse order; a machine that cannot carry them skips.
class RealStackTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    OrvdRun& StartOrvd(const std::string& host);
    // Stops orvd and forgets it; its exit status.
    int StopOrvd();

    std::unique_ptr<LibvirtDaemons> daemons_;
    std::unique_ptr<Guests> guests_;
    std::unique_ptr<OrvdRun> orvd_;

private:
    std::unique_ptr<MachineLock> lock_;
    std::unique_ptr<KvmAccess> kvm_;
};

// The kernel's view of a guest's threads.
std::vector<CpuSet> VcpuCpus(const Guest& guest);
CpuSet AllVcpuCpus(const Guest& guest);
// The IO thread and every emulator thread, each with the CPUs it is allowed.
std::vector<CpuSet> OtherThreadCpus(const Guest& guest);

// Waits (bounded, generously) until every vCPU of the guest runs on one CPU of its own and
// together they cover exactly cpus.
bool WaitForVcpusOn(const Guest& guest, const CpuSet& cpus);
// Waits until the IO and emulator threads of the guest are all allowed exactly cpus.
bool WaitForOtherThreadsOn(const Guest& guest, const CpuSet& cpus);
// Text of where every thread of the guest is allowed to run, for failure messages.
std::string Describe(const Guest& guest);

// Every vCPU, IO and emulator thread of the guest is allowed libvirt's pinning (kGuestPin).
bool BackOnLibvirtPinning(const Guest& guest);

// Each vCPU on exactly one CPU, no two on the same one.
bool OneCpuEach(const std::vector<CpuSet>& vcpus);

}  // namespace orv::realstack

#endif
