#include "cli/socket/socket_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <iterator>

#include "common/constants.h"
#include "util/mem_safe.h"

namespace orv::common {

SocketClient::SocketClient() = default;

SocketClient::~SocketClient() {
    closeConnection();
}

bool SocketClient::connectToServer() {
    sockFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sockFd < 0) {
        sockFd = 0;
        std::cerr << "Socket creation error" << std::endl;
        return false;
    }
    serverAddr.sun_family = AF_UNIX;
    errno_t ret = memcpy_s(serverAddr.sun_path, sizeof(serverAddr.sun_path), SOCKET_PATH.data(), SOCKET_PATH.size());
    if (ret != EOK) {
        std::cerr << "memcpy_s failed, ret=" << ret << std::endl;
        closeConnection();
        return false;
    }
    if (connect(sockFd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof(serverAddr)) < 0) {
        std::cerr << "Connection Failed" << std::endl;
        closeConnection();
        return false;
    }
    connected = true;
    return true;
}

bool SocketClient::sendMessage(const std::string& text) {
    if (!connected) {
        std::cerr << "Not connected to server" << std::endl;
        return false;
    }
    // A daemon that dropped the connection must give "Send failed", not end the tool with SIGPIPE.
    if (send(sockFd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        std::cerr << "Send failed" << std::endl;
        return false;
    }
    return true;
}

// The daemon marks no end of its reply: it writes it with one send and closes the connection
// about 100 ms later. A first chunk shorter than a full one is therefore the whole reply. Once
// a full chunk came, the reply is larger than a chunk and the socket may hand it over in
// pieces of any size, so the rest is read until the daemon closes the connection.
std::string SocketClient::receiveMessage() {
    if (!connected) {
        std::cerr << "Not connected to server" << std::endl;
        return "";
    }
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    std::string reply;
    ssize_t n = read(sockFd, buffer, CHUNK_SIZE);
    if (n == 0) {
        std::cout << "Server disconnected" << std::endl;
    }
    for (bool first = true;; first = false) {
        if (n < 0) {
            std::cerr << "Receive failed" << std::endl;
            closeConnection();
            return "";
        }
        if (n == 0) {
            closeConnection();
            return reply;
        }
        buffer[n] = '\0';
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.size() > MAX_REPLY_SIZE) {
            std::cerr << "Received data exceeds 2MB" << std::endl;
            closeConnection();
            return "";
        }
        if (first && static_cast<size_t>(n) < CHUNK_SIZE) {
            closeConnection();
            return reply;
        }
        n = read(sockFd, buffer, CHUNK_SIZE);
    }
}

void SocketClient::closeConnection() {
    if (sockFd > 0) {
        close(sockFd);
    }
    sockFd = 0;
    connected = false;
}

bool sendSingleMessage(const std::string& msg) {
    SocketClient client;
    try {
        if (!client.connectToServer()) {
            std::cerr << "Failed to connect to server" << std::endl;
            return false;
        }
        if (!client.sendMessage(msg)) {
            std::cerr << "Failed to send message to server" << std::endl;
            return false;
        }
        std::string reply = client.receiveMessage();
        if (!reply.empty()) {
            std::cout << reply << std::endl;
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Unexpected error in sendSingleMessage: " << e.what() << std::endl;
        client.closeConnection();
        return false;
    }
}

}  // namespace orv::common
