/*
 * Runs whole scans against simulated machines and compares the returned status, the map handed
 * back, the cache left behind and the log lines. A machine can end up scheduled and cached, cached
 * only because its pinning rules it out, or in neither map because it could not be read. Two
 * parameterised suites cover the pinning rules and the read faults; the single cases cover how the
 * cache passes from one scan to the next and what a failed scan leaves alone. Faults and outages
 * outlast the call they are meant for, and the fixture's TearDown only stops machines, so each
 * case that sets one clears it before its final checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "vm_libvirt_fixture.h"

namespace orv::test {
namespace {

using orv::common::VmInfoMap;
using orv::sched::acquire::LibvirtHelper;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using ScanTest = LibvirtHostTest;

// Keeps the INFO lines that begin with "Get ", so other INFO output cannot disturb an exact
// comparison. Searching backwards from position 0 can only match at position 0, which makes rfind
// a prefix test.
std::vector<std::string> ScanSummaries(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.Messages("INFO")) {
        if (line.rfind("Get ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// The reference host: node 0 holds CPUs 0-7, node 1 CPUs 8-15.
TEST_F(ScanTest, ThreeRunningVmsOneOfThemPinnedOneToOne) {
    // The vCPUs, the IO thread and the emulator get different CPU sets, so a map stored under the
    // wrong kind of thread would fail the checks below.
    simhost::VmSpec specA = Spec("a", 2, "0-3");
    specA.ioThreads = {{1, "4-7"}};
    specA.emulatorPin = "0-7";
    const simhost::Vm a = simhost::StartVm(specA);
    const simhost::Vm b = simhost::StartVm(Spec("b", 1, "8-15"));
    simhost::VmSpec specC = Spec("c", 2, "");
    // One vCPU pinned to a single CPU is enough to have the machine left alone, although vCPU 0
    // may use the whole of node 0.
    specC.vcpuPins = {"0-7", "5"};
    const simhost::Vm c = simhost::StartVm(specC);

    VmInfoMap vms;
    ASSERT_EQ(helper.GetVmInfoList(vms), 0U);

    ASSERT_THAT(vms, UnorderedElementsAre(Key(a.uuid), Key(b.uuid)));
    const auto& infoA = vms[a.uuid];
    EXPECT_EQ(infoA.name, "a");
    EXPECT_EQ(infoA.pid, a.pid);
    ASSERT_EQ(infoA.vcpuMap.size(), 2U);
    for (uint16_t vcpu = 0; vcpu < 2; ++vcpu) {
        EXPECT_EQ(infoA.vcpuMap.at(vcpu).tid, a.vcpuTids.at(vcpu));
        EXPECT_EQ(infoA.vcpuMap.at(vcpu).numaIds, std::set<uint16_t>{0});
        EXPECT_EQ(Cpus(infoA.vcpuMap.at(vcpu).cpuMap), (std::set<uint16_t>{0, 1, 2, 3}));
        // The map is as long as the host has CPUs, not as long as the pin: 16 bits, of which 4 are
        // set.
        EXPECT_EQ(infoA.vcpuMap.at(vcpu).cpuMap.size(), 16U);
    }
    ASSERT_EQ(infoA.ioThreadMap.size(), 1U);
    EXPECT_EQ(infoA.ioThreadMap.at(1).tid, a.ioThreadTids.at(1));
    EXPECT_EQ(Cpus(infoA.ioThreadMap.at(1).cpuMap), (std::set<uint16_t>{4, 5, 6, 7}));
    EXPECT_EQ(Cpus(infoA.emulatorCpuMap), (std::set<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(vms[b.uuid].vcpuMap.at(0).numaIds, std::set<uint16_t>{1});
    EXPECT_EQ(vms[b.uuid].vcpuMap.at(0).tid, b.vcpuTids.at(0));

    // All three machines count as found; c is missing only from the second number.
    EXPECT_THAT(ScanSummaries(*log), ElementsAre("Get 3 vm. 2 vms need sched."));
    EXPECT_THAT(log->Messages("WARN"), ElementsAre("vcpu is bind by 1:1", "Skip domain, name=c, uuid=" + c.uuid));
    const VmInfoMap cache = Cache();
    ASSERT_THAT(cache, UnorderedElementsAre(Key(a.uuid), Key(b.uuid), Key(c.uuid)));
    EXPECT_EQ(cache.at(a.uuid).pid, a.pid);
    EXPECT_EQ(cache.at(c.uuid).pid, 0) << "a machine left alone is remembered without its process";
}

// One pin for both vCPUs of a machine and what the scan must make of it. The nodes are compared
// only when the machine is scheduled, and {uuid} in a warning is filled in once the machine runs.
struct PinningCase {
    const char* name;
    bool rangeAffinity;
    const char* pin;
    bool scheduled;
    std::set<uint16_t> numaIds;
    std::vector<std::string> warnings;
};

class PinningRuleTest : public LibvirtHostTest, public ::testing::WithParamInterface<PinningCase> {};

TEST_P(PinningRuleTest, DecidesWhetherTheVmIsScheduled) {
    const PinningCase& c = GetParam();
    // SetUp has already switched this on, so the case's own value must be set here, before the
    // scan reads it; the next SetUp puts it back.
    orv::sched::Args::rangeAffinity = c.rangeAffinity;
    const simhost::Vm vm = simhost::StartVm(Spec(c.name, 2, c.pin));

    VmInfoMap vms;
    ASSERT_EQ(helper.GetVmInfoList(vms), 0U);

    EXPECT_EQ(vms.count(vm.uuid), c.scheduled ? 1U : 0U);
    if (c.scheduled) {
        EXPECT_EQ(vms[vm.uuid].vcpuMap.at(0).numaIds, c.numaIds);
    }
    std::vector<std::string> warnings;
    for (const auto& text : c.warnings) {
        warnings.push_back(WithUuid(text, vm.uuid));
    }
    // The whole WARN list is compared, so an empty expectation also demands that nothing was
    // warned about.
    EXPECT_THAT(log->Messages("WARN"), ElementsAreArray(warnings));
    // Scheduled or skipped, a machine that could be read is cached.
    EXPECT_THAT(Cache(), ElementsAre(Key(vm.uuid)));
}

// With the range switch off, only a pin equal to one whole node is scheduled: 8-15 is, while 0-15,
// 0-3, 7-15 and 1-8 are not, the last although it has a node's 8 CPUs. With the switch on, the
// ranges of two or more CPUs pass, and their nodes are those they touch: 7-8 gives 0 and 1. A
// single CPU is refused either way, with a warning of its own. The case name is also the machine
// name, which is why it appears in the skip lines.
INSTANTIATE_TEST_SUITE_P(
    ReferenceHost, PinningRuleTest,
    ::testing::Values(
        PinningCase{"RangeOffWholeNodeOne", false, "8-15", true, {1}, {}},
        PinningCase{"RangeOffBothWholeNodes",
                    false,
                    "0-15",
                    false,
                    {},
                    {"Skip domain, name=RangeOffBothWholeNodes, uuid={uuid}"}},
        PinningCase{
            "RangeOffPartOfANode", false, "0-3", false, {}, {"Skip domain, name=RangeOffPartOfANode, uuid={uuid}"}},
        PinningCase{"RangeOffWholeNodeAndOneMore",
                    false,
                    "7-15",
                    false,
                    {},
                    {"Skip domain, name=RangeOffWholeNodeAndOneMore, uuid={uuid}"}},
        PinningCase{"RangeOffNodeSizedRunAcrossNodes",
                    false,
                    "1-8",
                    false,
                    {},
                    {"Skip domain, name=RangeOffNodeSizedRunAcrossNodes, uuid={uuid}"}},
        PinningCase{"RangeOnBothNodes", true, "0-15", true, {0, 1}, {}},
        PinningCase{"RangeOnTwoCpus", true, "6-7", true, {0}, {}},
        PinningCase{"RangeOnTwoCpusAcrossNodes", true, "7-8", true, {0, 1}, {}},
        PinningCase{"RangeOnOneCpu",
                    true,
                    "3",
                    false,
                    {},
                    {"vcpu is bind by 1:1", "Skip domain, name=RangeOnOneCpu, uuid={uuid}"}},
        PinningCase{"RangeOffOneCpu",
                    false,
                    "8",
                    false,
                    {},
                    {"vcpu is bind by 1:1", "Skip domain, name=RangeOffOneCpu, uuid={uuid}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, TheCacheKeepsKnownRecordsAndDropsMachinesThatAreGone) {
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-3"));
    const simhost::Vm b = simhost::StartVm(Spec("b", 1, "8-11"));
    VmInfoMap first;
    ASSERT_EQ(helper.GetVmInfoList(first), 0U);
    ASSERT_THAT(Cache(), UnorderedElementsAre(Key(a.uuid), Key(b.uuid)));

    // The cached record gets a name that differs from the machine's own, so finding it after the
    // second scan shows that the scan kept the record instead of writing a fresh one over it.
    auto known = first.at(a.uuid);
    known.name = "as the cache knew it";
    LibvirtHelper::AddVmInfoToCache(known);
    simhost::StopVm("b");
    const simhost::Vm c = simhost::StartVm(Spec("c", 1, "4-7"));
    VmInfoMap second;
    ASSERT_EQ(helper.GetVmInfoList(second), 0U);

    EXPECT_THAT(second, UnorderedElementsAre(Key(a.uuid), Key(c.uuid)));
    const VmInfoMap cache = Cache();
    ASSERT_THAT(cache, UnorderedElementsAre(Key(a.uuid), Key(c.uuid)));
    EXPECT_EQ(cache.at(a.uuid).name, "as the cache knew it");
    EXPECT_EQ(cache.at(c.uuid).pid, c.pid);
}

// Finding no machine is a success and clears the cache, unlike the failed scans below, which
// return 1 and keep it.
TEST_F(ScanTest, NoActiveMachineEmptiesTheCacheAndLogsNoSummary) {
    orv::common::VmInfo stale;
    stale.uuid = "stale";
    LibvirtHelper::AddVmInfoToCache(stale);

    VmInfoMap vms;
    EXPECT_EQ(helper.GetVmInfoList(vms), 0U);

    EXPECT_THAT(vms, IsEmpty());
    EXPECT_THAT(Cache(), IsEmpty());
    EXPECT_THAT(ScanSummaries(*log), IsEmpty());
}

// Status 1 has to leave both maps as they were: the caller's entry stays, and a stays cached from
// the first scan. Otherwise an outage would look as if the machines had stopped.
TEST_F(ScanTest, AScanWithoutLibvirtChangesNothing) {
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-3"));
    VmInfoMap first;
    ASSERT_EQ(helper.GetVmInfoList(first), 0U);
    simhost::LibvirtDown();

    VmInfoMap vms{{"caller's", {}}};
    EXPECT_EQ(helper.GetVmInfoList(vms), 1U);
    // Brought back before the checks, since later cases in this process scan the same simulated
    // libvirt.
    simhost::LibvirtUp();

    EXPECT_THAT(vms, ElementsAre(Key("caller's")));
    EXPECT_THAT(Cache(), ElementsAre(Key(a.uuid)));
    EXPECT_THAT(log->Messages("ERROR"), Contains("Reconnect libvirt failed. Please check environment."));
}

// Here only the list of machines cannot be had. Taking that for an empty list would drop a from
// the cache, so the scan must return 1 and keep it.
TEST_F(ScanTest, AFailedDomainListChangesNothing) {
    const simhost::Vm a = simhost::StartVm(Spec("a", 1, "0-3"));
    VmInfoMap first;
    ASSERT_EQ(helper.GetVmInfoList(first), 0U);
    simhost::SetFault("fail:virConnectListAllDomains");

    VmInfoMap vms;
    EXPECT_EQ(helper.GetVmInfoList(vms), 1U);
    simhost::SetFault("fail:virConnectListAllDomains", false);

    EXPECT_THAT(vms, IsEmpty());
    EXPECT_THAT(Cache(), ElementsAre(Key(a.uuid)));
    EXPECT_THAT(log->Messages("ERROR"), Contains("Get vmDomain infos failed by libvirt."));
}

// The record's map is one byte shorter than the host's, and the byte past it has every
// bit set: only the record's own length may be read, the rest reads as no CPU.
TEST_F(ScanTest, AShortIoThreadMapIsReadToItsOwnLength) {
    simhost::VmSpec spec = Spec("a", 1, "0-7");
    spec.ioThreads = {{1, "0-3"}};
    const simhost::Vm a = simhost::StartVm(spec);
    simhost::SetFault("iothread-map-short");

    VmInfoMap vms;
    EXPECT_EQ(helper.GetVmInfoList(vms), 0U);
    simhost::SetFault("iothread-map-short", false);

    ASSERT_EQ(vms.count(a.uuid), 1U);
    const auto& ioThread = vms.at(a.uuid).ioThreadMap.at(1);
    // 16 CPUs take two bytes, so the short record has one, covering CPUs 0-7. Reading the byte
    // past it would add CPUs 8-15 to this set; the stored map still has the host's full length.
    EXPECT_EQ(Cpus(ioThread.cpuMap), (std::set<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(ioThread.cpuMap.size(), 16U);
}

// One fault and what a scan of a single machine must show for it. The flag stands for the returned
// map and the cache alike, which have to agree.
struct ReadFaultCase {
    const char* name;
    const char* fault;
    bool scheduled;                     // read despite the fault
    std::vector<std::string> warnings;  // among the WARN lines, in this order
    std::vector<std::string> errors;    // among the ERROR lines, in this order
};

// The logged lines that are among the expected ones, in the order they were logged.
std::vector<std::string> Among(const std::vector<std::string>& logged, const std::vector<std::string>& expected) {
    std::vector<std::string> out;
    for (const auto& line : logged) {
        // Repeats are kept, so an expected line that is missing, logged twice or out of order
        // makes the result differ from the expected list, while unrelated lines drop out.
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) {
            out.push_back(line);
        }
    }
    return out;
}

class ReadFaultTest : public LibvirtHostTest, public ::testing::WithParamInterface<ReadFaultCase> {};

TEST_P(ReadFaultTest, AMachineThatCannotBeReadIsNeitherScheduledNorCached) {
    const ReadFaultCase& c = GetParam();
    const simhost::Vm vm = simhost::StartVm(Spec("x", 2, "0-7"));
    simhost::SetFault(c.fault);

    VmInfoMap vms;
    // One unreadable machine does not fail the scan, so the status is 0 for each fault.
    EXPECT_EQ(helper.GetVmInfoList(vms), 0U);
    simhost::SetFault(c.fault, false);

    std::vector<std::string> warnings;
    for (const auto& text : c.warnings) {
        warnings.push_back(WithUuid(text, vm.uuid));
    }
    std::vector<std::string> errors;
    for (const auto& text : c.errors) {
        errors.push_back(WithUuid(text, vm.uuid));
    }
    EXPECT_EQ(vms.count(vm.uuid), c.scheduled ? 1U : 0U);
    EXPECT_EQ(Cache().count(vm.uuid), c.scheduled ? 1U : 0U);
    EXPECT_THAT(Among(log->Messages("WARN"), warnings), ElementsAreArray(warnings));
    EXPECT_THAT(Among(log->Messages("ERROR"), errors), ElementsAreArray(errors));
}

// Getting 1 vCPU or 1 pinning where 2 were reported drops the machine, as does a missing name or
// missing emulator pinning. IO thread information is the exception: without it the machine is
// still scheduled and cached, with a warning. When the name cannot be read, the closing warning
// carries no uuid, so that text has no {uuid} to fill in.
INSTANTIATE_TEST_SUITE_P(
    StandInLibvirt, ReadFaultTest,
    ::testing::Values(
        ReadFaultCase{"FewerVcpusThanReported",
                      "vcpus-short",
                      false,
                      {"Get vcpus failed, vcpuCount=1, nrVcpu=2", "Get domain info failed. uuid={uuid}"},
                      {"Get domain vcpu info failed. name=x. uuid={uuid}"}},
        ReadFaultCase{"FewerPinningsThanReported",
                      "pins-short",
                      false,
                      {"Get vcpus pin failed, vcpuCount=1, nrVcpu=2", "Get domain info failed. uuid={uuid}"},
                      {"Get domain vcpu info failed. name=x. uuid={uuid}"}},
        ReadFaultCase{"NoNameLeavesTheUuidOutOfTheWarning",
                      "fail:virDomainGetName",
                      false,
                      {"Get domain info failed. uuid="},
                      {"Get vm name failed.", "Get domain name failed."}},
        ReadFaultCase{
            "NoIoThreadInformation", "fail:virDomainGetIOThreadInfo", true, {"Get io thread cpumap failed."}, {}},
        ReadFaultCase{"NoEmulatorPinning",
                      "fail:virDomainGetEmulatorPinInfo",
                      false,
                      {"Get emulator cpumap failed.", "Get domain info failed. uuid={uuid}"},
                      {"Get domain emulator info failed. name=x. uuid={uuid}"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::test
