// Runs inside `simhost run` (registered with orv_add_host_gtest): what a program of the
// simulated host sees of it, through the stand-in libvirt, procfs and the cgroup tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/state.h"
#include "testkit/simhost.h"
#include "tests/libvirt_client.h"
#include "tests/read_file.h"

namespace simhost::test {
namespace {

// Read during static initialisation, as the daemon reads its two topology numbers.
const std::string kNodeCpusAtLoad = Slurp("/sys/devices/system/node/node1/cpulist");

TEST(InsideHost, TopologyIsThereBeforeMain) {
    // The value was captured by a namespace-scope initializer, so the simulated sysfs has to be in
    // place before the process starts, not merely before the first test runs.
    EXPECT_EQ(kNodeCpusAtLoad, "8-15\n");
}

// Closes what the test opened even when an assertion ends it early.
struct Connection {
    // A reference, so the client must outlive the connection. In the fixtures it does: lib is a
    // member and the connection a local of the test body, destroyed first.
    LibvirtClient& lib;
    virConnectPtr conn;
    // A refused open leaves conn null instead of throwing; tests that need the connection check it
    // themselves.
    explicit Connection(LibvirtClient& l) : lib(l), conn(l.virConnectOpen("qemu:///system")) {}
    ~Connection() {
        if (conn != nullptr) {
            lib.virConnectClose(conn);
        }
    }
};

// Owns one domain handle and frees it once. It can be moved because the tests keep these in a
// std::vector, which relocates its elements when it grows; a copy would free the same handle
// twice.
struct Domain {
    LibvirtClient& lib;
    virDomainPtr dom;
    Domain(LibvirtClient& l, virDomainPtr d) : lib(l), dom(d) {}
    // Nulling the source leaves just the new object to call virDomainFree.
    Domain(Domain&& other) noexcept : lib(other.lib), dom(other.dom) { other.dom = nullptr; }
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    ~Domain() {
        if (dom != nullptr) {
            lib.virDomainFree(dom);
        }
    }
};

class StandInLibvirt : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so VMs of one test do not turn up in the next one's domain
    // list, where exact counts are expected.
    void TearDown() override {
        for (const Vm& vm : ListVms()) {
            StopVm(vm.name);
        }
    }
    LibvirtClient lib;
};

TEST_F(StandInLibvirt, IsTheRootOwnedLibraryAtTheLibvirtPath) {
    struct stat st {};
    ASSERT_EQ(::stat(kLibvirtPath, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_NE(lib.Lookup("virDomainGetEmulatorPinInfo"), nullptr);
    EXPECT_EQ(lib.Lookup("simhost"), nullptr) << "only libvirt's names are exported";
}

TEST_F(StandInLibvirt, ListsStartedVmsWithTheirPinning) {
    VmSpec a;
    a.name = "alpha";
    a.vcpus = 2;
    // The list skips CPU 12 and the IO-thread ids below skip 2, so an implementation that assumed
    // contiguous CPUs or consecutive ids would fail the comparisons that follow.
    a.vcpuPins = {"0-3", "8-11,13"};
    a.ioThreads = {{1, "4-5"}, {3, "6"}};
    a.emulatorPin = "0-1";
    Vm alpha = StartVm(a);
    VmSpec b;
    b.name = "beta";
    b.vcpus = 1;
    b.pin = "12-15";
    Vm beta = StartVm(b);
    EXPECT_EQ(beta.id, alpha.id + 1) << "domain ids are handed out in order";

    Connection c(lib);
    ASSERT_NE(c.conn, nullptr);
    virDomainPtr* list = nullptr;
    // Flag 1 asks for active domains. The call returns the count and hands over an array that the
    // caller frees, along with a handle for each entry.
    int count = lib.virConnectListAllDomains(c.conn, &list, 1);
    ASSERT_EQ(count, 2);
    std::vector<Domain> domains;
    for (int i = 0; i < count; ++i) {
        domains.emplace_back(lib, list[i]);
    }
    // The array and the handles in it are released separately: this frees just the array, while
    // the wrappers above go on owning the handles.
    std::free(list);

    // Relies on alpha being listed before beta, which is both their start order and their name
    // order.
    virDomainPtr dom = domains[0].dom;
    EXPECT_STREQ(lib.virDomainGetName(dom), "alpha");
    // 36 characters of UUID text plus the terminating NUL.
    char uuid[37] = {0};
    ASSERT_EQ(lib.virDomainGetUUIDString(dom, uuid), 0);
    EXPECT_EQ(uuid, alpha.uuid);
    EXPECT_EQ(lib.virDomainGetID(dom), alpha.id);
    virDomainInfo info{};
    ASSERT_EQ(lib.virDomainGetInfo(dom, &info), 0);
    EXPECT_EQ(info.nrVirtCpu, 2);

    const int length = 5;  // longer than the host's 2 bytes: the rest stays clear
    virVcpuInfo vcpus[2] = {};
    unsigned char maps[2 * length] = {};
    ASSERT_EQ(lib.virDomainGetVcpus(dom, vcpus, 2, maps, length), 2);
    EXPECT_EQ(vcpus[1].number, 1u);
    // The maps lie back to back, length bytes for each vCPU, so vCPU 1's map starts at pins + 5.
    // Its CPUs 8-11 and 13 all fall in the second byte of that map, as bits 0-3 and 5 (0x2F).
    unsigned char pins[2 * length] = {};
    ASSERT_EQ(lib.virDomainGetVcpuPinInfo(dom, 2, pins, length, 0), 2);
    EXPECT_EQ(MapToCpus(pins, length), (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(MapToCpus(pins + length, length), (std::set<int>{8, 9, 10, 11, 13}));

    virDomainIOThreadInfoPtr* threads = nullptr;
    ASSERT_EQ(lib.virDomainGetIOThreadInfo(dom, &threads, 1), 2);
    // Keyed by IO-thread id, so the comparison does not depend on the order in which the records
    // arrive.
    std::map<unsigned, std::set<int>> ioPins;
    for (int i = 0; i < 2; ++i) {
        ioPins[threads[i]->iothread_id] = MapToCpus(threads[i]->cpumap, threads[i]->cpumaplen);
        // Each record is an allocation of its own and owns its cpumap, so it is freed only after
        // the map has been turned into a set, and apart from the array.
        lib.virDomainIOThreadInfoFree(threads[i]);
    }
    std::free(threads);
    EXPECT_EQ(ioPins, (std::map<unsigned, std::set<int>>{{1, {4, 5}}, {3, {6}}}));
    unsigned char emulator[length] = {};
    // There is a single emulator map, and success is reported as 1, not 0.
    ASSERT_EQ(lib.virDomainGetEmulatorPinInfo(dom, emulator, length, 1), 1);
    EXPECT_EQ(MapToCpus(emulator, length), (std::set<int>{0, 1}));

    unsigned char betaPins[length] = {};
    // Beta was given one pin for the whole VM instead of a list per vCPU; the library reports it
    // as the pin of vCPU 0.
    ASSERT_EQ(lib.virDomainGetVcpuPinInfo(domains[1].dom, 1, betaPins, length, 0), 1);
    EXPECT_EQ(MapToCpus(betaPins, length), (std::set<int>{12, 13, 14, 15}));
    virDomainIOThreadInfoPtr* none = nullptr;
    // A VM without IO threads is a success with zero records, not an error.
    EXPECT_EQ(lib.virDomainGetIOThreadInfo(domains[1].dom, &none, 1), 0);
    std::free(none);
}

// The library keeps parsed records between calls: a record replaced meanwhile, even by one of
// the same size, is what the next call reports.
TEST_F(StandInLibvirt, AReplacedRecordIsReadAnewByTheNextCall) {
    VmSpec spec;
    spec.name = "gamma";
    spec.pin = "0-3";
    Vm gamma = StartVm(spec);
    Connection c(lib);
    ASSERT_NE(c.conn, nullptr);
    Domain dom(lib, lib.virDomainLookupByUUIDString(c.conn, gamma.uuid.c_str()));
    ASSERT_NE(dom.dom, nullptr);
    unsigned char pins[2] = {};
    // This first query gives the library a parsed record to keep. Without it the second query
    // would have nothing stale to return and the test would prove nothing.
    ASSERT_EQ(lib.virDomainGetVcpuPinInfo(dom.dom, 1, pins, 2, 0), 1);
    ASSERT_EQ(MapToCpus(pins, 2), (std::set<int>{0, 1, 2, 3}));

    std::optional<simhost::VmRecord> record = simhost::FindVm(gamma.uuid);
    ASSERT_TRUE(record.has_value());
    record->vcpuPins[0] = {4, 5, 6, 7};
    simhost::SaveVm(*record);
    ASSERT_EQ(lib.virDomainGetVcpuPinInfo(dom.dom, 1, pins, 2, 0), 1);
    EXPECT_EQ(MapToCpus(pins, 2), (std::set<int>{4, 5, 6, 7}));

    // The handle in dom outlives the record, so the next call has to fail with -1 instead of
    // answering from what the library kept.
    simhost::RemoveVm(gamma.uuid);
    EXPECT_EQ(lib.virDomainGetVcpuPinInfo(dom.dom, 1, pins, 2, 0), -1);
    simhost::SaveVm(*record);  // put back, so that the teardown stops it
}

TEST_F(StandInLibvirt, NextDomainIdCanBeSetAndCountsOnFromThere) {
    // 70000 does not fit in 16 bits: an id cut to that width would come back as 4464. The test
    // does not put the counter back, so a test that runs later in the same host must compare with
    // vm.id, not with a fixed number.
    SetNextDomainId(70000);
    VmSpec a;
    a.name = "big";
    Vm big = StartVm(a);
    VmSpec b;
    b.name = "bigger";
    Vm bigger = StartVm(b);
    EXPECT_EQ(big.id, 70000u);
    EXPECT_EQ(bigger.id, 70001u);
    // The scope name holds a literal \x2d in place of each hyphen within it; the doubled
    // backslashes are C++ escaping for single ones.
    EXPECT_EQ(big.cgroupDir, "/sys/fs/cgroup/cpuset/machine.slice/machine-qemu\\x2d70000\\x2dbig.scope/libvirt");
    Connection c(lib);
    Domain d{lib, lib.virDomainLookupByUUIDString(c.conn, big.uuid.c_str())};
    ASSERT_NE(d.dom, nullptr);
    EXPECT_EQ(lib.virDomainGetID(d.dom), 70000u);
}

TEST_F(StandInLibvirt, ShortIoThreadMapClaimsOneByteLessThanItHolds) {
    VmSpec spec;
    spec.name = "io";
    spec.ioThreads = {{1, "0-3"}};
    Vm vm = StartVm(spec);
    Connection c(lib);
    Domain d{lib, lib.virDomainLookupByUUIDString(c.conn, vm.uuid.c_str())};
    ASSERT_NE(d.dom, nullptr);
    SetFault("iothread-map-short");
    virDomainIOThreadInfoPtr* threads = nullptr;
    int count = lib.virDomainGetIOThreadInfo(d.dom, &threads, 1);
    // Cleared straight after the one call and before any assertion can end the test, so the fault
    // does not reach later tests.
    SetFault("iothread-map-short", false);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(threads[0]->cpumaplen, 1);  // the reference host's map has 2 bytes
    // CPUs 0-3 are bits 0-3 of the first byte, 0x0F. The 0xFF behind the claimed length is the
    // trap: a reader that ignored cpumaplen and took two bytes would also see CPUs 8-15.
    EXPECT_EQ(threads[0]->cpumap[0], 0x0F);
    EXPECT_EQ(threads[0]->cpumap[1], 0xFF);
    lib.virDomainIOThreadInfoFree(threads[0]);
    std::free(threads);
}

TEST_F(StandInLibvirt, AStoppedVmIsGoneFromLookupsAndOldHandles) {
    VmSpec spec;
    spec.name = "gone";
    spec.vcpus = 2;
    Vm vm = StartVm(spec);
    Connection c(lib);
    // Taken while the VM runs, so that both ways to a stopped VM are covered: a new lookup by UUID
    // and a call on a handle obtained earlier.
    Domain held{lib, lib.virDomainLookupByUUIDString(c.conn, vm.uuid.c_str())};
    ASSERT_NE(held.dom, nullptr);
    StopVm("gone", StopHow::Shutdown);

    EXPECT_EQ(lib.virDomainLookupByUUIDString(c.conn, vm.uuid.c_str()), nullptr);
    // Has to be read before another libvirt call succeeds, since success clears the last error, as
    // the end of this test checks.
    virErrorPtr error = lib.virGetLastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 42) << "VIR_ERR_NO_DOMAIN";
    virDomainInfo info{};
    EXPECT_EQ(lib.virDomainGetInfo(held.dom, &info), -1);
    virDomainPtr* list = nullptr;
    EXPECT_EQ(lib.virConnectListAllDomains(c.conn, &list, 1), 0);
    std::free(list);
    EXPECT_EQ(lib.virConnectIsAlive(c.conn), 1);
    EXPECT_EQ(lib.virGetLastError(), nullptr) << "a successful call clears the last error";
}

struct Seen {
    std::string name;
    int event;
    int detail;
    bool operator==(const Seen& o) const {
        return std::tie(name, event, detail) == std::tie(o.name, o.event, o.detail);
    }
};

// Record is a plain function passed as a C callback and cannot capture, so it reaches the test's
// vector and client through these two. Both must be set before the callback is registered.
std::vector<Seen>* gSeen = nullptr;
LibvirtClient* gLib = nullptr;

int Record(virConnectPtr, virDomainPtr dom, int event, int detail, void*) {
    gSeen->push_back({gLib->virDomainGetName(dom), event, detail});
    return 0;
}

// Lets a failed comparison print readable triples such as (a,6,2) instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "(" << s.name << "," << s.event << "," << s.detail << ")";
}

TEST_F(StandInLibvirt, DeliversInjectedEventsInOrder) {
    std::vector<Seen> seen;
    gSeen = &seen;
    gLib = &lib;
    ASSERT_EQ(lib.virEventRegisterDefaultImpl(), 0);
    VmSpec early;
    early.name = "early";
    StartVm(early);  // before the registration: not delivered
    Connection c(lib);
    ASSERT_EQ(lib.virConnectDomainEventRegister(c.conn, Record, nullptr, nullptr), 0);
    EXPECT_EQ(lib.virEventRunDefaultImpl(), 0) << "an iteration without events returns";
    EXPECT_TRUE(seen.empty());

    VmSpec spec;
    spec.name = "a";
    StartVm(spec);
    InjectEvent("a", 3, 0);
    StopVm("a", StopHow::Destroy);
    spec.name = "b";
    StartVm(spec);
    StopVm("b", StopHow::Shutdown);
    spec.name = "c";
    StartVm(spec);
    StopVm("c", StopHow::Host);
    ASSERT_EQ(std::system("simhost vm start --name d >/dev/null"), 0) << "the controller of another process";
    std::vector<Seen> expected{{"a", 2, 0}, {"a", 3, 0}, {"a", 6, 2}, {"a", 5, 1}, {"b", 2, 0}, {"b", 6, 1},
                               {"b", 5, 0}, {"c", 2, 0}, {"c", 6, 2}, {"c", 5, 0}, {"d", 2, 0}};
    // The stops that libvirt reports with a STOPPED event alone, and one it never reports.
    const std::vector<std::pair<StopHow, int>> alone{{StopHow::Crashed, 2}, {StopHow::Migrated, 3},
                                                     {StopHow::Saved, 4},   {StopHow::Failed, 5},
                                                     {StopHow::Vanished, -1}};
    for (const auto& [how, detail] : alone) {
        spec.name = "stop" + std::to_string(detail + 1);
        StartVm(spec);
        StopVm(spec.name, how);
        expected.push_back({spec.name, 2, 0});
        if (detail >= 0) {
            expected.push_back({spec.name, 5, detail});
        }
    }
    for (int i = 0; i < 100 && seen.size() < expected.size(); ++i) {
        ASSERT_EQ(lib.virEventRunDefaultImpl(), 0);
    }
    EXPECT_EQ(seen, expected);
}

// A held listing has taken its VMs: one started while it waits is not among them.
TEST_F(StandInLibvirt, HeldDomainListWaitsWithTheVmsItHadTaken) {
    VmSpec spec;
    spec.name = "listed";
    StartVm(spec);
    Connection c(lib);
    SetFault("hold-domain-list");
    int count = -2;
    std::thread scan([&] {
        virDomainPtr* list = nullptr;
        count = lib.virConnectListAllDomains(c.conn, &list, 1);
        for (int i = 0; i < count; ++i) {
            lib.virDomainFree(list[i]);
        }
        std::free(list);
    });
    for (int i = 0; i < 1000 && !DomainListHeld(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(DomainListHeld());
    spec.name = "later";
    StartVm(spec);
    SetFault("hold-domain-list", false);
    scan.join();
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(DomainListHeld());
}

TEST_F(StandInLibvirt, RestartKillsConnectionsUntilTheNextOpen) {
    Connection before(lib);
    ASSERT_EQ(lib.virConnectIsAlive(before.conn), 1);
    LibvirtRestart();
    EXPECT_EQ(lib.virConnectIsAlive(before.conn), 0);
    virDomainPtr* list = nullptr;
    EXPECT_EQ(lib.virConnectListAllDomains(before.conn, &list, 1), -1);
    EXPECT_NE(lib.virGetLastError(), nullptr);
    // No LibvirtUp is needed here: after a restart, unlike after LibvirtDown, the next open is
    // accepted.
    Connection after(lib);
    ASSERT_NE(after.conn, nullptr);
    EXPECT_EQ(lib.virConnectIsAlive(after.conn), 1);
}

TEST_F(StandInLibvirt, DownRefusesConnectionsUntilUp) {
    Connection before(lib);
    LibvirtDown();
    EXPECT_EQ(lib.virConnectIsAlive(before.conn), 0);
    // Cleared first, so that ECONNREFUSED below can only have been set by the refused open.
    errno = 0;
    EXPECT_EQ(lib.virConnectOpen("qemu:///system"), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_NE(lib.virGetLastError(), nullptr);
    EXPECT_NE(std::string(lib.virGetLastError()->message).find("Connection refused"), std::string::npos);
    LibvirtUp();
    Connection after(lib);
    EXPECT_NE(after.conn, nullptr);
    EXPECT_EQ(lib.virConnectIsAlive(before.conn), 0) << "a connection lost stays lost";
}

// One fault and the results the three calls must give for a running 3-vCPU VM. Without a fault
// they are 3, 3 and 1, so a row departs from these numbers only where its fault applies.
struct FaultCase {
    const char* name;
    const char* fault;
    int vcpusResult;  // virDomainGetVcpus for a 3-vCPU VM
    int pinsResult;   // virDomainGetVcpuPinInfo
    int listResult;   // virConnectListAllDomains
};

// googletest finds this by argument-dependent lookup and shows the case name instead of dumping
// the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override {
        // Repeats the clearing at the end of the test, because a failed ASSERT may return before
        // that point. It comes first so that listing and stopping the VMs run without the fault.
        SetFault(GetParam().fault, false);
        for (const Vm& vm : ListVms()) {
            StopVm(vm.name);
        }
    }
    LibvirtClient lib;
};

TEST_P(Faults, ChangeOnlyTheirCall) {
    const FaultCase& c = GetParam();
    VmSpec spec;
    spec.name = "faulty";
    spec.vcpus = 3;
    Vm vm = StartVm(spec);
    Connection conn(lib);
    Domain d{lib, lib.virDomainLookupByUUIDString(conn.conn, vm.uuid.c_str())};
    ASSERT_NE(d.dom, nullptr);
    // Switched on only after the lookup, so the set-up calls cannot be hit by it.
    SetFault(c.fault);
    virDomainInfo info{};
    // The vCPU count stays at 3 under each of these faults. For vcpus-short that is the point:
    // virDomainGetInfo says 3 while virDomainGetVcpus returns 2.
    ASSERT_EQ(lib.virDomainGetInfo(d.dom, &info), 0);
    EXPECT_EQ(info.nrVirtCpu, 3);
    virVcpuInfo vcpus[3] = {};
    unsigned char maps[3 * 2] = {};
    EXPECT_EQ(lib.virDomainGetVcpus(d.dom, vcpus, 3, maps, 2), c.vcpusResult);
    EXPECT_EQ(lib.virDomainGetVcpuPinInfo(d.dom, 3, maps, 2, 0), c.pinsResult);
    virDomainPtr* list = nullptr;
    int listed = lib.virConnectListAllDomains(conn.conn, &list, 1);
    EXPECT_EQ(listed, c.listResult);
    // With a failing list call listed is -1 and the loop does not run.
    for (int i = 0; i < listed; ++i) {
        lib.virDomainFree(list[i]);
    }
    std::free(list);
    if (c.listResult < 0) {
        ASSERT_NE(lib.virGetLastError(), nullptr);
    }
    SetFault(c.fault, false);
    EXPECT_EQ(lib.virDomainGetVcpus(d.dom, vcpus, 3, maps, 2), 3) << "cleared faults are gone";
}

INSTANTIATE_TEST_SUITE_P(Named, Faults,
                         ::testing::Values(FaultCase{"VcpusShort", "vcpus-short", 2, 3, 1},
                                           FaultCase{"PinsShort", "pins-short", 3, 2, 1},
                                           FaultCase{"FailGetVcpus", "fail:virDomainGetVcpus", -1, 3, 1},
                                           FaultCase{"FailList", "fail:virConnectListAllDomains", 3, 3, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandInQemu, ThreadsCarryQemuNamesAndCommandLineNamesTheVm) {
    VmSpec spec;
    spec.name = "named";
    spec.vcpus = 3;
    // Ids 1 and 3 show that a thread is named after its id, not its position: the second one is IO
    // iothread3.
    spec.ioThreads = {{1, ""}, {3, ""}};
    Vm vm = StartVm(spec);
    std::string task = "/proc/" + std::to_string(vm.pid) + "/task/";
    ASSERT_EQ(vm.vcpuTids.size(), 3u);
    for (const auto& [n, tid] : vm.vcpuTids) {
        EXPECT_EQ(Slurp(task + std::to_string(tid) + "/comm"), "CPU " + std::to_string(n) + "/KVM\n");
    }
    ASSERT_EQ(vm.ioThreadTids.size(), 2u);
    EXPECT_EQ(Slurp(task + std::to_string(vm.ioThreadTids.at(3)) + "/comm"), "IO iothread3\n");
    EXPECT_EQ(Slurp(task + std::to_string(vm.ioThreadTids.at(1)) + "/comm"), "IO iothread1\n");
    std::string cmdline = Slurp("/proc/" + std::to_string(vm.pid) + "/cmdline");
    // Arguments in /proc/<pid>/cmdline are separated by NUL bytes. Appending them as single
    // characters keeps them in the string, and the one after the UUID makes sure that the whole
    // argument matches.
    EXPECT_NE(cmdline.find(std::string("-uuid") + '\0' + vm.uuid + '\0'), std::string::npos);
    EXPECT_NE(cmdline.find("guest=named,"), std::string::npos);
    StopVm("named");
    EXPECT_EQ(Slurp("/proc/" + std::to_string(vm.pid) + "/cmdline"), "") << "the stand-in QEMU ends with its VM";
}

TEST(Controller, CgroupTreeFollowsTheVmAndItsPinning) {
    VmSpec spec;
    spec.name = "web-1";
    spec.vcpus = 2;
    // A space works as a separator too; the cgroup file shows the same CPUs in the kernel's list
    // format, 4-5.
    spec.vcpuPins = {"0-3", "4 5"};
    spec.ioThreads = {{1, "8-9"}};
    spec.emulatorPin = "0-7";
    Vm vm = StartVm(spec);
    // The hyphen inside web-1 is escaped like the separators, so the name appears as web\x2d1.
    std::string scope =
        "/sys/fs/cgroup/cpuset/machine.slice/machine-qemu\\x2d" + std::to_string(vm.id) + "\\x2dweb\\x2d1.scope";
    EXPECT_EQ(vm.cgroupDir, scope + "/libvirt");
    EXPECT_EQ(CgroupFile(vm, "vcpu0/cpuset.cpus"), "0-3\n");
    EXPECT_EQ(CgroupFile(vm, "vcpu1/cpuset.cpus"), "4-5\n");
    EXPECT_EQ(CgroupFile(vm, "iothread1/cpuset.cpus"), "8-9\n");
    EXPECT_EQ(CgroupFile(vm, "emulator/cpuset.cpus"), "0-7\n");
    // The vCPU directory must hold exactly this one thread. The emulator's may list others beside
    // the main one, hence the search in the next check.
    EXPECT_EQ(CgroupFile(vm, "vcpu1/tasks"), std::to_string(vm.vcpuTids.at(1)) + "\n");
    EXPECT_NE(CgroupFile(vm, "emulator/tasks").find(std::to_string(vm.pid) + "\n"), std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat((vm.cgroupDir + "/vcpu0/cpuset.preferred_cpus").c_str(), &st), 0)
        << "the reference kernel has no preferred CPUs";
    std::map<std::string, std::string> files = CpusetFiles();
    EXPECT_EQ(files.at("machine-qemu\\x2d" + std::to_string(vm.id) + "\\x2dweb\\x2d1.scope/libvirt/vcpu1/cpuset.cpus"),
              "4-5\n");
    StopVm("web-1");
    EXPECT_NE(::stat(scope.c_str(), &st), 0) << "the scope goes with the VM";
    // The two are cpuset.cpus and cpuset.mems. The count holds only when no other VM is running,
    // so tests without the fixture must stop what they start.
    EXPECT_EQ(CpusetFiles().size(), 2u) << "only machine.slice's own files are left";
}

TEST(Controller, RefusesWhatLibvirtWouldRefuse) {
    VmSpec spec;
    spec.name = "dup";
    StartVm(spec);
    // The spec has no uuid, so the second VM would get one of its own; the name alone is the
    // reason for the refusal.
    EXPECT_THROW(StartVm(spec), std::runtime_error) << "a second VM of the same name";
    VmSpec offHost;
    offHost.name = "far";
    offHost.pin = "0-16";
    EXPECT_THROW(StartVm(offHost), std::runtime_error) << "CPU 16 is not on the reference host";
    EXPECT_THROW(StopVm("nobody"), std::runtime_error);
    // Plain TEST has no teardown that stops VMs, so the one that did start is stopped by hand.
    StopVm("dup");
}

}  // namespace
}  // namespace simhost::test
