// Clients that misbehave on the control socket: one that connects and closes at once, one that
// sends 1 MB, one that stays silent, 50 at once. Every later request is still answered, and
// request text reaches the log with its control characters escaped.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"

namespace {

using namespace orv::test;

const std::string NO_PARAMS = Reply(1, "QueryCpuAffinityInfo failed, params is empty.");

struct ClientFault {
    const char* name;
    std::function<void()> misbehave;
};

void PrintTo(const ClientFault& f, std::ostream* os) {
    *os << f.name;
}

void ConnectAndClose() {
    int fd = ConnectToDaemon();
    ASSERT_GE(fd, 0);
    close(fd);
}

// Sends what the socket takes of 1 MB, without waiting for the daemon to read it all.
void SendOneMegabyte() {
    int fd = ConnectToDaemon();
    ASSERT_GE(fd, 0);
    const std::string megabyte(1 << 20, 'q');
    size_t sent = 0;
    while (sent < megabyte.size()) {
        ssize_t n = send(fd, megabyte.data() + sent, megabyte.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, 1023U);
    ReadReply(fd);
    close(fd);
}

// Holds a connection open without a byte while another client asks.
void StaySilentWhileAnotherAsks() {
    int silent = ConnectToDaemon();
    ASSERT_GE(silent, 0);
    EXPECT_EQ(Request("queryaffinity"), NO_PARAMS) << "the silent client held the socket";
    close(silent);
}

void FiftyAtOnce() {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&answered] { answered += Request("queryaffinity") == NO_PARAMS ? 1 : 0; });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 50);
}

class ClientFaultTest : public FaultTestWithParam<ClientFault> {};

TEST_P(ClientFaultTest, EveryLaterRequestIsStillAnswered) {
    simhost::Vm vm = StartVm("vm", 2);
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    ASSERT_TRUE(Eventually([&] { return Placed(vm); }));

    GetParam().misbehave();

    EXPECT_EQ(Request("queryaffinity"), NO_PARAMS);
    EXPECT_EQ(Request("optreassign;scope:vm"), Reply(0, "ReAssign success."));
    EXPECT_TRUE(Eventually([&] { return Placed(vm); }));
    EXPECT_TRUE(orvd.Process().Running());
    EXPECT_EQ(orvd.Stop(), 0);
    ExpectLibvirtPinning(vm);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientFaultTest,
                         ::testing::Values(ClientFault{"ConnectsAndClosesAtOnce", ConnectAndClose},
                                           ClientFault{"SendsOneMegabyte", SendOneMegabyte},
                                           ClientFault{"StaysSilent", StaySilentWhileAnotherAsks},
                                           ClientFault{"FiftyAtOnce", FiftyAtOnce}),
                         [](const ::testing::TestParamInfo<ClientFault>& info) {
                             return std::string(info.param.name);
                         });

// A line feed in a request cannot forge a log line, nor a terminal escape reach a reader's terminal.
TEST_F(FaultTest, RequestTextIsLoggedWithItsControlCharactersEscaped) {
    RunningOrvd orvd;
    ASSERT_TRUE(orvd.WaitServing());
    const std::string forged = "queryaffinity;scope:x\n[2026-01-01 00:00:00.000][ERROR][api.cpp:1][Fake]forged\x1b[2J";
    Request(forged);
    EXPECT_TRUE(Eventually([] {
        return LogHas(
            "INFO Received message: queryaffinity;scope:x\\x0a[2026-01-01 00:00:00.000][ERROR][api.cpp:1][Fake]forged"
            "\\x1b[2J");
    })) << DaemonLogText();
    EXPECT_FALSE(LogHas("ERROR forged\x1b[2J"));
    EXPECT_EQ(orvd.Stop(), 0);
}

}  // namespace
