// The control tool's socket client against a scripted daemon end of the control socket.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "cli/socket/socket_client.h"
#include "ctl_scripted_server.h"

namespace orv::common {
namespace {

using orv::test::AnswerThenWait;
using orv::test::ChildResult;
using orv::test::CHUNK;
using orv::test::CLOSE_WAIT;
using orv::test::Conn;
using orv::test::NO_TERMINAL;
using orv::test::PeerClosesWithin;
using orv::test::Reply;
using orv::test::ReportToParent;
using orv::test::RunInChild;
using orv::test::ScriptedServer;
using orv::test::SendAll;
using orv::test::SendInChild;
using orv::test::WaitUntilPeerDrained;

constexpr size_t TWO_MIB = SocketClient::MAX_REPLY_SIZE;
const std::string REQUEST = "queryaffinity;scope:all";

struct FramingCase {
    std::string name;
    std::function<void(Conn&)> script;
    bool consumeRequest;
    std::string out;
    std::string err;
    std::string notes;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketClientFramingTest : public testing::TestWithParam<FramingCase> {};

// Whatever the daemon answers, the request went out: sendSingleMessage is true every time.
TEST_P(SocketClientFramingTest, ReadsTheReplyAsTheDaemonFramesIt) {
    const FramingCase& c = GetParam();
    ScriptedServer server(c.script, c.consumeRequest);
    ChildResult client = SendInChild(REQUEST);
    ASSERT_TRUE(client.exited) << "client timed out: " << client.timedOut;
    EXPECT_EQ(client.report, "true");
    EXPECT_EQ(client.out, c.out);
    EXPECT_EQ(client.err, c.err);
    EXPECT_EQ(server.Report(), REQUEST + "\n" + c.notes);
}

const std::string SHORT_FIRST = Reply(500);
const std::string LONG_REPLY = Reply(CHUNK + 1000);

INSTANTIATE_TEST_SUITE_P(
    Replies, SocketClientFramingTest,
    testing::Values(
        FramingCase{"CloseWithoutAnswerIsServerDisconnectedOnStandardOutput", [](Conn&) {}, true,
                    "Server disconnected\n", "", ""},
        FramingCase{"ShorterThanAChunkIsCompleteWithoutWaitingForTheClose", AnswerThenWait(Reply(CHUNK - 1)), true,
                    Reply(CHUNK - 1) + "\n", "", "client closed first"},
        FramingCase{"OneFullChunkIsCompleteOnlyAtTheClose", AnswerThenWait(Reply(CHUNK)), true, Reply(CHUNK) + "\n", "",
                    "server closed first"},
        FramingCase{"TwoFullChunksAreCompleteOnlyAtTheClose", AnswerThenWait(Reply(2 * CHUNK)), true,
                    Reply(2 * CHUNK) + "\n", "", "server closed first"},
        FramingCase{"TwoMibAreAccepted", AnswerThenWait(Reply(TWO_MIB)), true, Reply(TWO_MIB) + "\n", "",
                    "server closed first"},
        FramingCase{"OneByteOverTwoMibPrintsOnlyTheLimitMessage", AnswerThenWait(Reply(TWO_MIB + 1)), true, "",
                    "Received data exceeds 2MB\n", "client closed first"},
        // The request left unread makes the close a reset, which the client's read reports.
        FramingCase{"ReadErrorPrintsReceiveFailedAndNoReply", [](Conn&) {}, false, "", "Receive failed\n", ""},
        FramingCase{"ReadErrorAfterAFullChunkDropsWhatCame",
                    [](Conn& c) {
                        SendAll(c.fd, Reply(CHUNK));
                        WaitUntilPeerDrained(c.fd);
                    },
                    false, "", "Receive failed\n", ""},
        // The first chunk of a reply sent at once holds the whole of a short reply: the
        // client takes it as the end and never sees what a later send adds.
        FramingCase{"ShortFirstChunkEndsTheReply",
                    [](Conn& c) {
                        SendAll(c.fd, SHORT_FIRST);
                        WaitUntilPeerDrained(c.fd);
                        c.notes += PeerClosesWithin(c.fd, CLOSE_WAIT) ? "client closed first" : "client waited";
                    },
                    true, SHORT_FIRST + "\n", "", "client closed first"},
        // After a full chunk the socket may hand a long reply over in pieces of any size.
        FramingCase{"ShortPieceAfterAFullChunkDoesNotCutALongReply",
                    [](Conn& c) {
                        SendAll(c.fd, LONG_REPLY.substr(0, CHUNK + 500));
                        WaitUntilPeerDrained(c.fd);
                        SendAll(c.fd, LONG_REPLY.substr(CHUNK + 500));
                    },
                    true, LONG_REPLY + "\n", "", ""}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST(SocketClientTest, NoDaemonListeningFailsToConnect) {
    std::filesystem::create_directories(SOCKET_DIR);
    unlink(SOCKET_PATH.c_str());
    ChildResult client = SendInChild(REQUEST);
    EXPECT_EQ(client.report, "false");
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, "Connection Failed\nFailed to connect to server\n");
}

// No descriptor left for the socket: the client says so and connects to nothing.
TEST(SocketClientTest, NoDescriptorForTheSocketFailsToConnect) {
    ScriptedServer server([](Conn&) {});
    ChildResult client = RunInChild(NO_TERMINAL, []() {
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        if (lowestFree < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ReportToParent("no limit");
            return 1;
        }
        ReportToParent(sendSingleMessage(REQUEST) ? "true" : "false");
        return 0;
    });
    EXPECT_EQ(client.report, "false");
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, "Socket creation error\nFailed to connect to server\n");
}

TEST(SocketClientTest, UnconnectedClientNeitherSendsNorReceives) {
    ChildResult client = RunInChild(NO_TERMINAL, []() {
        SocketClient c;
        bool sent = c.sendMessage(REQUEST);
        std::string reply = c.receiveMessage();
        ReportToParent(std::string(sent ? "sent" : "not sent") + "," + reply);
        return 0;
    });
    EXPECT_EQ(client.report, "not sent,");
    EXPECT_EQ(client.err, "Not connected to server\nNot connected to server\n");
}

// The daemon dropped the connection before the request: a failed send, not a death by SIGPIPE.
TEST(SocketClientTest, SendToADroppedConnectionFails) {
    std::filesystem::create_directories(SOCKET_DIR);
    unlink(SOCKET_PATH.c_str());
    ChildResult client = RunInChild(NO_TERMINAL, []() {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, SOCKET_PATH.c_str(), sizeof(addr.sun_path) - 1);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 3) != 0) {
            ReportToParent("no listener");
            return 1;
        }
        SocketClient c;
        bool connected = c.connectToServer();
        close(listener);  // the connection still waiting in the backlog is reset
        bool sent = c.sendMessage(REQUEST);
        ReportToParent(std::string(connected ? "connected" : "refused") + "," + (sent ? "sent" : "not sent"));
        return 0;
    });
    ASSERT_TRUE(client.exited) << "ended by a signal";
    EXPECT_EQ(client.report, "connected,not sent");
    EXPECT_EQ(client.err, "Send failed\n");
}

}  // namespace
}  // namespace orv::common
