// The control socket's server side on the simulated host: its file and directory under a fresh
// /var/run, one request per connection, the bounded receive and the wake-up of its waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/socket/socket_server.h"
#include "common/constants.h"
#include "log_capture.h"
#include "read_until_closed.h"

namespace orv::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Upper bound for waits that are expected to end much sooner; it must exceed the server's own
// receive time-out.
constexpr auto GENEROUS = 30s;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink left at the path shows up as a link and not as its
    // target. The returned mode holds the file type as well as the permissions, hence comparisons
    // such as S_IFSOCK | 0600.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminating null.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    return addr;
}

// A client connection; -errno when the connection was refused.
int Connect(const std::string& path = SOCKET_PATH) {
    // A stream connect to a listening Unix socket succeeds as soon as it is queued, before anyone
    // accepts it. That lets the tests connect and then call acceptClient on the same thread. The
    // caller closes the returned descriptor.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = AddressOf(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

class SocketServerTest : public ::testing::Test {
protected:
    // Declared before the server, so the capture is in place when the server is built and still
    // there when it is destroyed.
    LogCapture log;
    SocketServer server;
};

TEST_F(SocketServerTest, MissingDirectoryIsCreated0700AndTheSocketIs0600) {
    ASSERT_FALSE(fs::exists("/var/run/orv"));
    ASSERT_TRUE(server.startServer());

    EXPECT_EQ(ModeOf("/var/run/orv"), S_IFDIR | 0700);
    EXPECT_EQ(ModeOf(SOCKET_PATH), S_IFSOCK | 0600);
    EXPECT_THAT(log.Messages("WARN"), ElementsAre("Run dir not exist, try to rebuild."));
    EXPECT_THAT(log.Messages("INFO"), ElementsAre("Server listening. Path=/var/run/orv/orv_uds.sock"));
    int client = Connect();
    EXPECT_GE(client, 0);
    close(client);
}

TEST_F(SocketServerTest, ExistingDirectoryKeepsItsMode) {
    ASSERT_EQ(mkdir("/var/run/orv", 0755), 0);
    // mkdir's mode is reduced by the umask, so chmod makes it exactly 0755 before the server sees
    // the directory.
    ASSERT_EQ(chmod("/var/run/orv", 0755), 0);
    ASSERT_TRUE(server.startServer());

    EXPECT_EQ(ModeOf("/var/run/orv"), S_IFDIR | 0755);
    EXPECT_EQ(ModeOf(SOCKET_PATH), S_IFSOCK | 0600);
    EXPECT_THAT(log.Messages("WARN"), IsEmpty());
}

TEST_F(SocketServerTest, SocketFileIsBornOwnerOnlyBeforeItsModeIsSet) {
    const std::string path = "/var/run/born.sock";
    // With the umask cleared, a plain bind would create a socket file open to everybody, so the
    // 0600 checked below can only come from BindOwnerOnly.
    mode_t previous = umask(0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = BindOwnerOnly(fd, AddressOf(path));
    // One call both restores the test's umask and returns the one BindOwnerOnly left behind. It
    // runs before the assertions, so a failing one cannot leave the process with a cleared umask.
    mode_t after = umask(previous);

    ASSERT_TRUE(bound);
    EXPECT_EQ(ModeOf(path), S_IFSOCK | 0600) << "no chmod has run yet";
    EXPECT_EQ(after, 0U) << "the process umask is put back";
    close(fd);
}

TEST_F(SocketServerTest, NonRootProcessCannotConnect) {
    ASSERT_TRUE(server.startServer());
    // A child process drops its privileges, because the test process could not regain them
    // afterwards. It leaves through _exit, which skips the destructors and exit handlers copied
    // from the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Exit code 2 tells this setup failure apart from a connect that was not refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        _exit(Connect() == -EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unprivileged connect was not refused with EACCES";
}

enum class Stale { SOCKET, FILE, DANGLING_LINK };

struct StaleCase {
    const char* name;
    Stale kind;
};

// Found by GoogleTest through the argument's namespace; it prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

void LayStale(Stale kind) {
    fs::remove_all("/var/run/orv");  // the cases of the table share one host
    ASSERT_EQ(mkdir("/var/run/orv", 0700), 0);
    switch (kind) {
        case Stale::SOCKET: {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = AddressOf(SOCKET_PATH);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            close(fd);  // the file of an earlier run stays, nobody listens on it
            // Closing a bound socket does not remove its file. The refused connect proves that the
            // file is there with no listener behind it, while a missing file would give ENOENT.
            ASSERT_EQ(Connect(), -ECONNREFUSED);
            return;
        }
        case Stale::FILE:
            // A failed open returns -1, and closing -1 fails too, so this one check covers both
            // calls.
            ASSERT_EQ(close(open(SOCKET_PATH.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
            return;
        case Stale::DANGLING_LINK:
            // The target does not exist, so a check that follows links would report nothing at the
            // path, yet bind would still fail because the name is taken.
            ASSERT_EQ(symlink("/var/run/nowhere", SOCKET_PATH.c_str()), 0);
            return;
    }
}

class StaleEntryTest : public SocketServerTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleEntryTest, IsReplacedByTheNewSocket) {
    LayStale(GetParam().kind);
    ASSERT_TRUE(server.startServer());

    EXPECT_EQ(ModeOf(SOCKET_PATH), S_IFSOCK | 0600);
    int client = Connect();
    EXPECT_GE(client, 0);
    ASSERT_TRUE(server.acceptClient());
    close(client);
    EXPECT_THAT(log.Messages("WARN"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Entries, StaleEntryTest,
                         ::testing::Values(StaleCase{"SocketOfAnEarlierRun", Stale::SOCKET},
                                           StaleCase{"RegularFile", Stale::FILE},
                                           StaleCase{"DanglingSymlink", Stale::DANGLING_LINK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketServerTest, RequestIsOneReadCutAt1023Bytes) {
    ASSERT_TRUE(server.startServer());
    int client = Connect();
    const std::string sent(2000, 'q');
    // All 2000 bytes fit into the socket buffer, so the write returns although nobody has accepted
    // or read yet. The receive must then return the first 1023 of them and not wait for more.
    ASSERT_EQ(write(client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(server.acceptClient());

    EXPECT_EQ(server.receiveMessage(), sent.substr(0, 1023));
    close(client);
}

TEST_F(SocketServerTest, ClientClosingWithoutSendingGivesAnEmptyRequestAndNoLogLine) {
    ASSERT_TRUE(server.startServer());
    // The connection stays queued after the client closes it, so accept still succeeds and the
    // read meets the end of the stream at once. That counts as an empty request, unlike a
    // time-out, which is logged as an error.
    close(Connect());
    ASSERT_TRUE(server.acceptClient());

    EXPECT_EQ(server.receiveMessage(), "");
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty());
}

TEST_F(SocketServerTest, SilentClientIsGivenUpAfterTheReceiveTimeOut) {
    ASSERT_TRUE(server.startServer());
    int client = Connect();
    ASSERT_TRUE(server.acceptClient());

    // Received on another thread so that the test can put a limit on the wait. The client stays
    // open and silent, so only the server's time-out can end the receive.
    auto received = std::async(std::launch::async, [this] { return server.receiveMessage(); });
    ASSERT_EQ(received.wait_for(GENEROUS), std::future_status::ready) << "the receive never gave up";
    EXPECT_EQ(received.get(), "");
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Receive failed"));
    close(client);
}

TEST_F(SocketServerTest, ReplyIsOneWriteAndTheConnectionEndsAtTheNextAccept) {
    ASSERT_TRUE(server.startServer());
    int client = Connect();
    ASSERT_EQ(write(client, "queryaffinity", 13), 13);
    ASSERT_TRUE(server.acceptClient());
    ASSERT_EQ(server.receiveMessage(), "queryaffinity");
    ASSERT_TRUE(server.sendMessage("\"retCode\":0,\"retMsg\":\"x\""));

    // acceptClient ends the previous connection and then waits for a new one, so it needs its own
    // thread. Meanwhile this thread reads the reply up to the end of the stream and only then
    // connects the second client, which lets the accept finish.
    auto next = std::async(std::launch::async, [this] { return server.acceptClient(); });
    EXPECT_EQ(orv::test::ReadUntilClosed(client), "\"retCode\":0,\"retMsg\":\"x\"")
        << "the stream ends once accept runs again";
    int second = Connect();
    ASSERT_EQ(next.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_TRUE(next.get());
    close(client);
    close(second);
}

TEST_F(SocketServerTest, ReplyToAClientThatHasGoneFailsOnceWithoutSigpipe) {
    // signal returns the previous handler, so this also checks that nothing had SIGPIPE ignored
    // beforehand; the server's send must suppress the signal itself.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "a SIGPIPE would end this test process";
    ASSERT_TRUE(server.startServer());
    int client = Connect();
    ASSERT_EQ(write(client, "optreassign", 11), 11);
    ASSERT_TRUE(server.acceptClient());
    ASSERT_EQ(server.receiveMessage(), "optreassign");
    // Closed after the request was received but before the reply, so the send is the first call to
    // meet the missing peer.
    close(client);

    EXPECT_FALSE(server.sendMessage(std::string(4096, 'r')));
    const std::vector<std::string> info = log.Messages("INFO");
    EXPECT_EQ(std::count(info.begin(), info.end(), "Send failed"), 1);
}

TEST_F(SocketServerTest, WakeUpEndsAWaitingAccept) {
    ASSERT_TRUE(server.startServer());
    auto accepted = std::async(std::launch::async, [this] { return server.acceptClient(); });
    // Running into this short time-out is the expected result: it shows that the accept is blocked
    // before the wake-up is sent.
    ASSERT_EQ(accepted.wait_for(200ms), std::future_status::timeout) << "nobody connected yet";
    SocketServer::WakeUp();

    ASSERT_EQ(accepted.wait_for(GENEROUS), std::future_status::ready) << "the accept was not woken";
    EXPECT_FALSE(accepted.get());
    EXPECT_THAT(log.Messages("ERROR"), IsEmpty()) << "a stop is no failed accept";
}

// The stop signal may land after the loop checked its flag and before it waits: the wait that
// follows must still return at once, and so must every later one.
TEST_F(SocketServerTest, WakeUpBeforeTheWaitMakesEveryLaterWaitReturn) {
    ASSERT_TRUE(server.startServer());
    SocketServer::WakeUp();

    // Called directly, without a thread: nobody connects, so each call can return only because the
    // earlier wake-up still counts. The second call shows that the first did not use it up.
    EXPECT_FALSE(server.acceptClient());
    EXPECT_FALSE(server.acceptClient());
}

TEST_F(SocketServerTest, WakeUpEndsAReceiveFromASilentClientBeforeItsTimeOut) {
    ASSERT_TRUE(server.startServer());
    int client = Connect();
    ASSERT_TRUE(server.acceptClient());
    auto received = std::async(std::launch::async, [this] { return server.receiveMessage(); });
    ASSERT_EQ(received.wait_for(200ms), std::future_status::timeout);
    SocketServer::WakeUp();

    ASSERT_EQ(received.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_EQ(received.get(), "");
    // A woken and a timed-out receive both return an empty string, so the log is what tells them
    // apart.
    EXPECT_THAT(log.Messages("ERROR"), Not(Contains("Receive failed"))) << "woken, not timed out";
    close(client);
}

TEST_F(SocketServerTest, CloseServerBeforeStartAndTwiceIsHarmless) {
    server.closeServer();
    ASSERT_TRUE(server.startServer());
    server.closeServer();
    server.closeServer();
    // A refused connect, as opposed to ENOENT, shows that the path still exists after the server
    // has closed.
    EXPECT_EQ(Connect(), -ECONNREFUSED) << "the listening socket is closed, its file stays";
}

}  // namespace
}  // namespace orv::common
