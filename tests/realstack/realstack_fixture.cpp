/*
 * Builds up the real machine around one test, takes it down again, and reads from the kernel where
 * a guest's threads may run. SetUp takes its pieces step by step and goes no further than the
 * first that fails, so TearDown has to cope with whatever was reached. VcpuCpus and
 * OtherThreadCpus take a fresh reading on each call; the two wait functions repeat such readings
 * until they match or kPlacementTimeout runs out.
 */
#include "realstack_fixture.h"

#include <cstdio>

namespace orv::realstack {

using namespace std::chrono_literals;

Programs& TestPrograms() {
    static Programs programs;
    return programs;
}

void RealStackTest::SetUp() {
    std::string why = WhyRealStackUnavailable();
    if (!why.empty()) {
        REALSTACK_SKIP(why.c_str());
    }
    const Programs& programs = TestPrograms();
    ASSERT_FALSE(programs.simhost.empty() || programs.orvd.empty() || programs.orvctl.empty() ||
                 programs.hostsDir.empty())
        << "run with --simhost= --orvd= --orvctl= --hosts=";
    lock_ = std::make_unique<MachineLock>();
    ASSERT_TRUE(lock_->Held()) << "cannot take the machine's real-stack lock";
    // Runs only with the lock held, so that what it finds left over cannot belong to another run
    // still in progress.
    RecoverFromInterruptedRun();
    kvm_ = std::make_unique<KvmAccess>();
    ASSERT_EQ(kvm_->Error(), "");
    daemons_ = std::make_unique<LibvirtDaemons>();
    ASSERT_EQ(daemons_->Error(), "");
    guests_ = std::make_unique<Guests>();
}

void RealStackTest::TearDown() {
    // TearDown also runs after a skip or a failed SetUp; resetting an empty pointer does nothing.
    // orvd goes first because it works on the guests and daemons dropped next.
    orvd_.reset();
    guests_.reset();
    daemons_.reset();
    kvm_.reset();
    // Still empty when SetUp ended before the lock step; the journal is then left alone.
    if (lock_) {
        ForgetJournal();
    }
    lock_.reset();
}

OrvdRun& RealStackTest::StartOrvd(const std::string& host) {
    orvd_ = std::make_unique<OrvdRun>(TestPrograms(), host);
    EXPECT_GT(orvd_->Pid(), 0) << orvd_->Output();
    return *orvd_;
}

int RealStackTest::StopOrvd() {
    int status = orvd_->Stop(60s);
    if (status != 0) {
        std::printf("orvd output:\n%s\n", orvd_->Output().c_str());
    }
    return status;
}

std::vector<CpuSet> VcpuCpus(const Guest& guest) {
    std::vector<CpuSet> cpus;
    for (pid_t tid : guest.vcpuTids) {
        cpus.push_back(AllowedCpus(guest.pid, tid));
    }
    return cpus;
}

CpuSet AllVcpuCpus(const Guest& guest) {
    CpuSet all;
    for (const CpuSet& cpus : VcpuCpus(guest)) {
        all.insert(cpus.begin(), cpus.end());
    }
    return all;
}

std::vector<CpuSet> OtherThreadCpus(const Guest& guest) {
    std::vector<CpuSet> cpus{AllowedCpus(guest.pid, guest.ioThreadTid)};
    for (pid_t tid : guest.emulatorTids) {
        // QEMU's short-lived helper threads may have ended since the guest started.
        if (ThreadExists(guest.pid, tid)) {
            cpus.push_back(AllowedCpus(guest.pid, tid));
        }
    }
    return cpus;
}

bool BackOnLibvirtPinning(const Guest& guest) {
    CpuSet pin = ParseCpuList(kGuestPin);
    for (const std::vector<CpuSet>& threads : {VcpuCpus(guest), OtherThreadCpus(guest)}) {
        for (const CpuSet& cpus : threads) {
            if (cpus != pin) {
                return false;
            }
        }
    }
    return true;
}

bool OneCpuEach(const std::vector<CpuSet>& vcpus) {
    // {4} and {5} pass. {4,5} fails on its size, and a second {4} fails because insert reports the
    // CPU as already seen. An empty list passes.
    CpuSet seen;
    for (const CpuSet& cpus : vcpus) {
        if (cpus.size() != 1 || !seen.insert(*cpus.begin()).second) {
            return false;
        }
    }
    return true;
}

bool WaitForVcpusOn(const Guest& guest, const CpuSet& cpus) {
    return WaitUntil(
        [&] {
            std::vector<CpuSet> vcpus = VcpuCpus(guest);
            // Both conditions are needed: two vCPUs each allowed {0,1} cover {0,1} together, yet
            // neither has a CPU of its own.
            return OneCpuEach(vcpus) && AllVcpuCpus(guest) == cpus;
        },
        kPlacementTimeout);
}

bool WaitForOtherThreadsOn(const Guest& guest, const CpuSet& cpus) {
    return WaitUntil(
        [&] {
            for (const CpuSet& allowed : OtherThreadCpus(guest)) {
                if (allowed != cpus) {
                    return false;
                }
            }
            return true;
        },
        kPlacementTimeout);
}

std::string Describe(const Guest& guest) {
    std::string text = guest.spec.name + ":";
    for (size_t v = 0; v < guest.vcpuTids.size(); ++v) {
        text += " vcpu" + std::to_string(v) + "=" + FormatCpuSet(AllowedCpus(guest.pid, guest.vcpuTids[v]));
    }
    text += " iothread1=" + FormatCpuSet(AllowedCpus(guest.pid, guest.ioThreadTid));
    for (pid_t tid : guest.emulatorTids) {
        text += " emulator(" + std::to_string(tid) + ")=" + FormatCpuSet(AllowedCpus(guest.pid, tid));
    }
    return text;
}

}  // namespace orv::realstack
