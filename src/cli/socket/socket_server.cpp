/*
 * Serves the daemon's control socket: it creates the socket file, takes one client at a time,
 * reads its request and writes the reply. startServer has to succeed first, after which
 * acceptClient, receiveMessage and sendMessage handle one client per round through the shared
 * clientFd. Accepting and receiving both wait in waitReadable, which watches the socket together
 * with a process-wide eventfd. WakeUp writes to that eventfd, so a stop ends either wait without
 * closing a descriptor under it.
 */
#include "cli/socket/socket_server.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <vector>

#include "common/constants.h"
#include "common/logger.h"
#include "orvd/security/orv_security_manager.h"
#include "util/mem_safe.h"

namespace orv::common {

namespace fs = std::filesystem;
using orv::security::OrvCapOperateType;
using orv::security::OrvSecurityManager;

const fs::path SocketServer::SOCKET_DIR = "/var/run/orv";

namespace {

constexpr int LISTEN_BACKLOG = 3;
constexpr size_t RECEIVE_MAX = 1023;

// Created once and never closed, so the signal handler can never write to a reused number; it is
// never drained either: once woken, every later wait returns at once, as a stop needs.
std::atomic<int> wakeFd{-1};

bool EnsureWakeFd() {
    if (wakeFd.load() >= 0) {
        return true;
    }
    // Non-blocking, so the write in WakeUp can never hold up a signal handler, even with the
    // counter full.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    wakeFd.store(fd);
    return true;
}

const std::vector<uint32_t>& SocketCapabilities() {
    static const std::vector<uint32_t> caps = {CAP_FOWNER, CAP_DAC_OVERRIDE};
    return caps;
}

void CloseFd(int32_t& fd, int32_t none) {
    if (fd > 0) {
        (void)close(fd);
        fd = none;
    }
}

}  // namespace

bool rebuildRundir(const fs::path& dir) {
    if (fs::exists(dir)) {
        return true;
    }
    ORV_LOG_WARN("Run dir not exist, try to rebuild.");
    // Creates one level only: with a missing parent it throws, and the exception passes through
    // bindSocket to the handler in startServer.
    if (!fs::create_directory(dir)) {
        ORV_LOG_ERROR("Create run dir failed.");
        return false;
    }
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        ORV_LOG_ERROR("Chmod failed");
        return false;
    }
    return true;
}

bool BindOwnerOnly(int fd, const sockaddr_un& addr) {
    // The other threads create files only with an explicit mode change after, so the brief
    // process-wide umask cannot leave anything of theirs wrongly open.
    mode_t previous = umask(S_IRWXG | S_IRWXO | S_IXUSR);
    // A socket file is born with 0777 less the umask: 0777 without 0177 leaves 0600.
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    (void)umask(previous);
    return bound == 0;
}

std::string SocketResponse::ToString() const {
    std::ostringstream text;
    text << "\"retCode\":" << retCode << ",\"retMsg\":\"" << retMsg << "\"";
    return text.str();
}

SocketServer::SocketServer() = default;

SocketServer::~SocketServer() {
    closeServer();
}

void SocketServer::WakeUp() {
    int fd = wakeFd.load();
    if (fd < 0) {
        return;
    }
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

bool SocketServer::startServer() {
    // The capabilities are raised just for the file work in bindSocket and lowered again before
    // listen, so that serving clients does not run with them.
    if (OrvSecurityManager::ModifyEffectiveCapabilities(SocketCapabilities(), OrvCapOperateType::CAP_ADD) != 0) {
        ORV_LOG_ERROR("Add capabilities failed.");
        return false;
    }
    bool bound = false;
    try {
        bound = bindSocket();
    } catch (...) {
        // The file system calls in bindSocket can throw, and without this the raised capabilities
        // would stay in effect.
        OrvSecurityManager::ClearCapabilities(SocketCapabilities());
        throw;
    }
    if (!bound) {
        ORV_LOG_ERROR("Bind socket error");
        OrvSecurityManager::ClearCapabilities(SocketCapabilities());
        return false;
    }
    if (OrvSecurityManager::ModifyEffectiveCapabilities(SocketCapabilities(), OrvCapOperateType::CAP_DELETE) != 0) {
        ORV_LOG_ERROR("Delete capabilities failed.");
        return false;
    }
    if (listen(serverFd, LISTEN_BACKLOG) != 0) {
        ORV_LOG_ERROR("Listen failed");
        closeServer();
        return false;
    }
    ORV_LOG_INFO("Server listening. Path=" + SOCKET_PATH);
    return true;
}

bool SocketServer::bindSocket() {
    serverFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (serverFd < 0 || !EnsureWakeFd()) {
        ORV_LOG_ERROR("Socket creation error");
        closeServer();
        return false;
    }
    serverAddr.sun_family = AF_UNIX;
    errno_t ret = memcpy_s(serverAddr.sun_path, sizeof(serverAddr.sun_path), SOCKET_PATH.data(), SOCKET_PATH.size());
    if (ret != EOK) {
        ORV_LOG_ERROR("memcpy_s failed, ret=" + std::to_string(ret));
        closeServer();
        return false;
    }
    const fs::path socketPath = SOCKET_PATH;
    // bind refuses a path that exists, so a socket left by an earlier run goes first.
    // symlink_status looks at the link itself, so a dangling link is found and removed too.
    if (fs::exists(fs::symlink_status(socketPath)) && !fs::remove(socketPath)) {
        ORV_LOG_WARN("Old uds file remove failed.");
        closeServer();
        return false;
    }
    if (!rebuildRundir(SOCKET_DIR)) {
        closeServer();
        return false;
    }
    if (!BindOwnerOnly(serverFd, serverAddr)) {
        ORV_LOG_ERROR("Bind failed");
        closeServer();
        (void)unlink(SOCKET_PATH.c_str());
        return false;
    }
    if (chmod(SOCKET_PATH.c_str(), S_IRUSR | S_IWUSR) != 0) {
        ORV_LOG_ERROR("Chmod failed");
        closeServer();
        return false;
    }
    return true;
}

// A signal that only interrupts the wait resumes it with the time left.
SocketServer::Wait SocketServer::waitReadable(int fd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd.load(), POLLIN, 0}};
        int left = -1;
        // A 3000 ms wait interrupted after 1000 ms polls again for 2000; with a negative time-out
        // the deadline is not used and left stays -1, which poll takes as no limit.
        if (timeoutMs >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        int ready = poll(fds, 2, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Tested before the socket, so a stop wins when both are ready.
        if (fds[1].revents != 0) {
            return Wait::WOKEN;
        }
        // The socket's own revents is not looked at: a hang-up or error also counts as READY and
        // shows in the accept4 or recv that follows.
        return ready > 0 ? Wait::READY : Wait::FAILED;
    }
}

bool SocketServer::acceptClient() {
    // The previous client stays connected after its reply until this call or closeServer hangs up.
    if (clientFd > 0) {
        (void)shutdown(clientFd, SHUT_RDWR);
        (void)close(clientFd);
        clientFd = -1;
    }
    while (true) {
        const Wait wait = waitReadable(serverFd, -1);
        if (wait == Wait::WOKEN) {
            return false;  // the daemon stops: nothing failed
        }
        if (wait == Wait::FAILED) {
            break;
        }
        clientAddrLen = sizeof(clientAddr);
        // On Linux the new socket does not inherit SOCK_NONBLOCK, so a send on it can block; the
        // limit set below, 3 seconds, is what ends it.
        clientFd = accept4(serverFd, reinterpret_cast<sockaddr*>(&clientAddr), &clientAddrLen, SOCK_CLOEXEC);
        if (clientFd >= 0) {
            // A client that stops reading must not hold the main thread in the reply's write for good.
            timeval sendTimeout{RECEIVE_TIMEOUT_MS / 1000, 0};
            (void)setsockopt(clientFd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
            return true;
        }
        // The listening socket does not block: a connection that went before it was taken waits again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            break;
        }
    }
    ORV_LOG_ERROR("Accept failed");
    return false;
}

std::string SocketServer::receiveMessage() {
    (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
    Wait wait = waitReadable(clientFd, RECEIVE_TIMEOUT_MS);
    if (wait == Wait::WOKEN) {
        return "";
    }
    if (wait == Wait::FAILED) {
        ORV_LOG_ERROR("Receive failed");
        return "";
    }
    // One read is taken as the whole request, at most 1023 bytes; a client that closed without
    // sending gives 0 and thus the same empty text as a time-out.
    ssize_t got = recv(clientFd, buffer, RECEIVE_MAX, 0);
    if (got < 0) {
        ORV_LOG_ERROR("Receive failed");
        return "";
    }
    return std::string(buffer, static_cast<size_t>(got));
}

bool SocketServer::sendMessage(const std::string& text) {
    // No SIGPIPE for a client that has gone: the failed write is reported here instead.
    ssize_t sent = send(clientFd, text.data(), text.size(), MSG_NOSIGNAL);
    // With the send time-out, a client that reads too slowly can leave a short count, say 4000 of
    // 9000 bytes, and such a cut reply counts as failed.
    if (sent < 0 || static_cast<size_t>(sent) != text.size()) {
        ORV_LOG_INFO("Send failed");
        return false;
    }
    return true;
}

// The socket file itself stays behind; the next bindSocket removes it. The eventfd stays open as
// well.
void SocketServer::closeServer() {
    CloseFd(clientFd, 0);
    CloseFd(serverFd, 0);
}

}  // namespace orv::common
