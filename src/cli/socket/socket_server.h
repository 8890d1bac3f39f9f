#ifndef ORV_CLI_SOCKET_SOCKET_SERVER_H
#define ORV_CLI_SOCKET_SOCKET_SERVER_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace orv::common {

// Makes sure the socket directory exists; one that exists keeps its mode, a created one gets 0700.
bool rebuildRundir(const std::filesystem::path& dir);

// Binds so that the socket file is born 0600: nobody but root can reach it, not even before its
// mode is set explicitly.
bool BindOwnerOnly(int fd, const sockaddr_un& addr);

// The status and text of one reply, as the control tool prints it.
struct SocketResponse {
    int32_t retCode = 0;
    std::string retMsg;

    // "retCode":<code>,"retMsg":"<text>" without braces or escaping.
    std::string ToString() const;
};

// The server side of the control socket: one connection at a time, one request and one reply on it.
class SocketServer {
public:
    static const std::filesystem::path SOCKET_DIR;
    // A connection that sends nothing is given up after this long and answered as an empty request.
    static constexpr int RECEIVE_TIMEOUT_MS = 3000;

    SocketServer();
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    bool startServer();
    bool bindSocket();
    bool acceptClient();
    std::string receiveMessage();
    bool sendMessage(const std::string& text);
    void closeServer();

    // Async-signal-safe: the wait in progress in acceptClient or receiveMessage, and every later one,
    // returns at once. A stop signal may land on any thread, so it cannot rely on interrupting ours.
    static void WakeUp();

private:
    enum class Wait { READY, WOKEN, FAILED };  // FAILED: the time ran out or poll failed
    // A negative time-out waits until the descriptor is readable or the wake-up fires.
    Wait waitReadable(int fd, int timeoutMs);

    int32_t serverFd = 0;
    int32_t clientFd = 0;
    sockaddr_un serverAddr{};
    sockaddr_un clientAddr{};
    socklen_t clientAddrLen = sizeof(sockaddr_un);
    char buffer[1024] = {};
};

}  // namespace orv::common

#endif
