// The control tool's socket client against a scripted stand-in for the daemon's end of
// the control socket, inside the simulated host (a fresh /var/run of its own).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "cli/socket/socket_client.h"
#include "cli_child_process.h"
#include "common/constants.h"

namespace orv::common {
namespace {

using namespace std::chrono_literals;
using orv::test::ChildResult;
using orv::test::NO_TERMINAL;
using orv::test::ReportToParent;
using orv::test::RunInChild;

constexpr size_t CHUNK = SocketClient::CHUNK_SIZE;
constexpr size_t TWO_MIB = SocketClient::MAX_REPLY_SIZE;
const std::string REQUEST = "queryaffinity;scope:all";

// Bytes that differ from their neighbours, so a lost, doubled or reordered chunk shows.
std::string Reply(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('!' + (i * 7 + i / CHUNK) % 90);
    }
    return text;
}

bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Until the peer has read everything sent on fd (the socket's unread output drops to 0).
bool WaitUntilPeerDrained(int fd) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int unread = -1;
        if (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Whether the peer closes its end within the wait; the request must have been read already.
bool PeerClosesWithin(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return false;
    }
    char c = 0;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// What the scripted server does with a connection after the request has arrived.
struct Conn {
    int fd;
    // Appended to the server's report, after the request it received.
    std::string notes;
};

// Time a correct client is given to keep the connection open, or a wrong one to close it.
constexpr auto CLOSE_WAIT = 2000ms;

std::function<void(Conn&)> AnswerThenWait(std::string reply) {
    return [reply](Conn& c) {
        SendAll(c.fd, reply);
        WaitUntilPeerDrained(c.fd);
        c.notes += PeerClosesWithin(c.fd, CLOSE_WAIT) ? "client closed first" : "server closed first";
    };
}

// One scripted daemon end: binds the control socket, then a child process accepts one
// connection, reads the request once, plays the script and reports what it saw.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::function<void(Conn&)>& script, bool consumeRequest = true) {
        std::filesystem::create_directories(SOCKET_DIR);
        unlink(SOCKET_PATH.c_str());
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, SOCKET_PATH.c_str(), sizeof(addr.sun_path) - 1);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener, 3) != 0 || pipe(report_) != 0) {
            ADD_FAILURE() << "cannot bind " << SOCKET_PATH << ": " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(report_[0]);
            int fd = accept(listener, nullptr, nullptr);
            Conn c{fd, ""};
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 10000);
            char request[1024] = {0};
            ssize_t n = recv(fd, request, CHUNK, consumeRequest ? 0 : MSG_PEEK);
            std::string report = std::string(request, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
            script(c);
            report += c.notes;
            (void)!write(report_[1], report.data(), report.size());
            close(fd);
            _exit(0);
        }
        close(listener);
        close(report_[1]);
    }
    ~ScriptedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_[0]);
    }

    // The request received, then the script's notes.
    std::string Report() {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = read(report_[0], buf, sizeof(buf))) > 0;) {
            text.append(buf, static_cast<size_t>(n));
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return text;
    }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
};

// sendSingleMessage in a child of its own, its standard streams captured; the report says
// what it returned.
ChildResult SendInChild(const std::string& msg) {
    return RunInChild(NO_TERMINAL, [msg]() {
        ReportToParent(sendSingleMessage(msg) ? "true" : "false");
        return 0;
    });
}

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
