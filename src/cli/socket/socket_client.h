#ifndef ORV_CLI_SOCKET_SOCKET_CLIENT_H
#define ORV_CLI_SOCKET_SOCKET_CLIENT_H

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::common {

// One short-lived connection to the daemon's control socket: one request, one reply.
// Its messages go to standard error, except "Server disconnected", which goes to standard output.
class SocketClient {
public:
    static constexpr size_t CHUNK_SIZE = 1023;
    static constexpr size_t MAX_REPLY_SIZE = 2097152;

    SocketClient();
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool connectToServer();
    bool sendMessage(const std::string& text);
    // The reply, or an empty text after a failure or when the daemon answered nothing.
    std::string receiveMessage();
    void closeConnection();

private:
    int32_t sockFd = 0;
    sockaddr_un serverAddr{};
    char buffer[CHUNK_SIZE + 1] = {0};
    bool connected = false;
};

// Sends one request and prints the reply on standard output; true when the request went out,
// whatever the daemon answered.
bool sendSingleMessage(const std::string& msg);

}  // namespace orv::common

#endif
