// The real orvctl against the real orvd inside the simulated host (reference.host): every
// case starts its VMs, then the daemon, and talks to it over the control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_orvd_support.h"
#include "testkit/simhost.h"

using namespace std::chrono_literals;
using orv::test::ChildResult;
using orv::test::DaemonProcess;
using orv::test::LogHas;
using orv::test::ORVD;
using orv::test::RunInChild;
using orv::test::WaitForLog;

namespace {

const std::string ORVCTL = ORV_ORVCTL_PATH;
const std::string SUCCESS = "Success to execute command\n";
// StartDaemon counts log messages equal to this text, so it must match the daemon's wording
// exactly.
const std::string SERVING = "Server started. Waiting for client connection.";
const std::string CONNECTED = "Client connected successfully";

// Runs orvctl to its end on an 80-column terminal. The child returns 127 only when execv fails, so
// that status means the program never started.
ChildResult RunOrvctl(const std::vector<std::string>& args) {
    return RunInChild(80, [&args]() {
        std::vector<char*> argv{const_cast<char*>(ORVCTL.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(ORVCTL.c_str(), argv.data());
        return 127;
    });
}

// Builds the answer line as orvctl prints it, without outer braces: Reply(0, "ok") gives
// "retCode":0,"retMsg":"ok" and a line break.
std::string Reply(int status, const std::string& text) {
    return "\"retCode\":" + std::to_string(status) + ",\"retMsg\":\"" + text + "\"\n";
}

// Tests start their VMs, call StartDaemon, then run orvctl. TearDown stops the daemon and those
// VMs whose names were put in vms_; a VM not listed there is left running.
class OrvctlDaemonTest : public testing::Test {
protected:
    // The VMs are running before the daemon, so its start-up has placed them once it serves.
    // Cases of one parameterised test share a host and its log: this daemon's line is a new one.
    void StartDaemon() {
        // Must be read before the launch: lines from earlier daemons stay in the log, so only a
        // higher count proves that this one serves.
        const size_t served = ServingLines();
        daemon_ = std::make_unique<DaemonProcess>(ORVD, std::vector<std::string>{"start", "server"});
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ServingLines() == served && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // Counts once more, so a line that arrived just as the time ran out still passes.
        ASSERT_GT(ServingLines(), served) << daemon_->Stdout();
    }
    static size_t ServingLines() {
        const std::vector<std::string> messages = orv::test::LogMessages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), SERVING));
    }
    // Cases of one parameterised test share a host: their VMs go after their daemon.
    void TearDown() override {
        // Empty when a test never started a daemon or has already ended it and reset the pointer.
        if (daemon_) {
            daemon_->Signal(SIGTERM);
            EXPECT_EQ(daemon_->Wait(20s), 0);
        }
        for (const auto& name : vms_) {
            simhost::StopVm(name);
        }
    }

    std::unique_ptr<DaemonProcess> daemon_;
    std::vector<std::string> vms_;
};

// Nothing reaches the daemon; the same daemon then logs the next request it does get.
TEST_F(OrvctlDaemonTest, SetConfigWithoutSchedPolicySendsNothing) {
    StartDaemon();
    ChildResult run = RunOrvctl({"set", "config"});
    EXPECT_EQ(run.out, "ERROR: Missing the specific param. Please try 'orvctl --help' for more info.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    // The absence of a connection counts only because the request below then reaches the same
    // daemon, which shows that it was listening.
    EXPECT_FALSE(LogHas(CONNECTED));

    ChildResult sent = RunOrvctl({"set", "config", "-sp", "affinity"});
    EXPECT_EQ(sent.out, Reply(0, "SetConfig success.") + SUCCESS);
    EXPECT_TRUE(WaitForLog("Received message: setconfig;sched-policy:affinity"));
}

TEST_F(OrvctlDaemonTest, SetConfigWithAnUnknownPolicyPrintsTheRefusalAndSucceeds) {
    StartDaemon();
    ChildResult run = RunOrvctl({"set", "config", "-sp", "foo"});
    // The refusal is visible only in retCode: orvctl still prints its success line and exits with
    // 0, since the request was delivered and answered.
    EXPECT_EQ(run.out, Reply(1, "Invalid params, please try with dynamicAffinity or affinity") + SUCCESS);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
}

// vCPU thread id to the host CPU the reply gives it, for one VM's part of the reply.
std::map<pid_t, int> CpuIdxByThread(const std::string& reply) {
    // Group 2 is the thread id and group 3 the CPU, which may be negative. The map is keyed by
    // thread because vCPU numbers repeat between VMs: "vcpu":1,"pid":4242,"cpuIdx":7 becomes 4242
    // to 7.
    static const std::regex ENTRY("\"vcpu\":([0-9]+),\"pid\":([0-9]+),\"cpuIdx\":(-?[0-9]+)");
    std::map<pid_t, int> cpus;
    for (std::sregex_iterator it(reply.begin(), reply.end(), ENTRY), end; it != end; ++it) {
        cpus[std::stoi((*it)[2])] = std::stoi((*it)[3]);
    }
    return cpus;
}

// Checks the reply against the cgroup files, so the daemon's own record and the placement in force
// must agree for both VMs.
TEST_F(OrvctlDaemonTest, QueryAffinityOfAllListsEveryPlacedVmAsItsCpusetFilesSay) {
    const simhost::Vm web = simhost::StartVm({"web", 2, "0-15", {}, {}, "", ""});
    const simhost::Vm db = simhost::StartVm({"db", 3, "0-15", {}, {}, "", ""});
    StartDaemon();
    ChildResult run = RunOrvctl({"query", "affinity", "-s", "all"});
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = orv::test::SplitLines(run.out);
    // Guards the two index accesses that follow.
    ASSERT_EQ(lines.size(), 2U) << run.out;
    EXPECT_EQ(lines[1], "Success to execute command");
    const std::string& reply = lines[0];
    EXPECT_EQ(reply.rfind("\"retCode\":0,\"retMsg\":\"{", 0), 0U) << reply;
    const std::map<pid_t, int> cpus = CpuIdxByThread(reply);
    // Web and db have 2 and 3 vCPUs, so five threads are expected. A missing or repeated thread
    // makes the map smaller, and one belonging to neither VM makes it larger.
    EXPECT_EQ(cpus.size(), web.vcpuTids.size() + db.vcpuTids.size()) << reply;
    for (const simhost::Vm* vm : {&web, &db}) {
        // The UUID and name inside a VM's text are not quoted; only the body's keys are.
        EXPECT_NE(reply.find("\"" + vm->uuid + "\":{\"uuid\":" + vm->uuid + ",\"name\":" + vm->name + ","),
                  std::string::npos)
            << vm->name;
        for (const auto& [vcpu, tid] : vm->vcpuTids) {
            // Leaves the test when the thread is absent, so the cpus.at call below cannot throw.
            ASSERT_EQ(cpus.count(tid), 1U) << vm->name << " vcpu" << vcpu;
            const std::string file = "vcpu" + std::to_string(vcpu) + "/cpuset.cpus";
            // A placed vCPU is expected to have exactly one CPU in its file, so the text is the
            // bare number; a range such as 0-15 would fail.
            EXPECT_EQ(simhost::CgroupFile(*vm, file), std::to_string(cpus.at(tid))) << vm->name << " " << file;
        }
    }
}

// scope is the value given to -s, and reply is the answer expected ahead of orvctl's own success
// line.
struct ReassignCase {
    std::string name;
    std::string scope;
    std::string reply;
};

void PrintTo(const ReassignCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds only the parameter interface, because the fixture already derives from testing::Test and
// TestWithParam would bring in a second copy of it.
class OrvctlReassignTest : public OrvctlDaemonTest, public testing::WithParamInterface<ReassignCase> {};

TEST_P(OrvctlReassignTest, PrintsTheDaemonsAnswerAndSucceeds) {
    simhost::StartVm({"web", 2, "0-15", {}, {}, "", ""});
    // Lets TearDown stop the VM, since the next case starts one with the same name.
    vms_.push_back("web");
    StartDaemon();
    ChildResult run = RunOrvctl({"opt", "reassign", "-s", GetParam().scope});
    // The success line follows even when no VM matches the name, so only the reply tells the cases
    // apart.
    EXPECT_EQ(run.out, GetParam().reply + SUCCESS);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Scopes, OrvctlReassignTest,
                         testing::Values(ReassignCase{"All", "all", Reply(0, "ReAssign success.")},
                                         ReassignCase{"ByName", "web", Reply(0, "ReAssign success.")},
                                         ReassignCase{
                                             "NameThatMatchesNothing", "nosuchvm",
                                             Reply(1, "Virtual machine needs to reassign cpu does not exist")}),
                         [](const testing::TestParamInfo<ReassignCase>& info) { return info.param.name; });

// A daemon killed outright leaves its placement behind; opt recover puts libvirt's back.
TEST_F(OrvctlDaemonTest, RecoverAfterADaemonKilledWithoutItsRestore) {
    const simhost::Vm web = simhost::StartVm({"web", 2, "0-7", {}, {{1, "4-5"}}, "0-3", ""});
    StartDaemon();
    // The expected files list CPUs one by one, separated by spaces, so the range 0-7 given for the
    // vCPUs appears as eight numbers. Each kind of thread has a different set, so a mix-up between
    // them would show.
    const std::map<std::string, std::string> libvirtPinning{{"vcpu0/cpuset.cpus", "0 1 2 3 4 5 6 7"},
                                                            {"vcpu1/cpuset.cpus", "0 1 2 3 4 5 6 7"},
                                                            {"iothread1/cpuset.cpus", "4 5"},
                                                            {"emulator/cpuset.cpus", "0 1 2 3"}};
    // Without this check the test could pass although the daemon had changed nothing and there was
    // nothing to recover.
    for (const char* file : {"vcpu0/cpuset.cpus", "vcpu1/cpuset.cpus"}) {
        ASSERT_NE(simhost::CgroupFile(web, file), libvirtPinning.at(file)) << file << " was not placed by the daemon";
    }
    // SIGKILL cannot be caught, so the daemon gets no chance to undo its placement.
    daemon_->Signal(SIGKILL);
    // Waits until the process is gone before recovering; the result is ignored because a killed
    // daemon has no clean exit status.
    daemon_->Wait(20s);
    // Keeps TearDown from signalling the dead daemon and expecting status 0.
    daemon_.reset();

    // Runs with no daemon alive, and its output accordingly holds no retCode line.
    ChildResult run = RunOrvctl({"opt", "recover"});
    EXPECT_EQ(run.out, "Start recover vm affinity setting.\nSuccess to recover vm affinity setting.\n" + SUCCESS);
    EXPECT_EQ(run.exitStatus, 0);
    for (const auto& [file, pinning] : libvirtPinning) {
        EXPECT_EQ(simhost::CgroupFile(web, file), pinning) << file;
    }
}

}  // namespace
