#ifndef ORV_TESTS_HOST_CTL_SCRIPTED_SERVER_H
#define ORV_TESTS_HOST_CTL_SCRIPTED_SERVER_H

// A scripted stand-in for the daemon's end of the control socket, for tests inside the
// simulated host (a fresh /var/run of their own).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cli/socket/socket_client.h"
#include "cli_child_process.h"
#include "common/constants.h"

namespace orv::test {

using namespace std::chrono_literals;

inline constexpr size_t CHUNK = orv::common::SocketClient::CHUNK_SIZE;

// Bytes that differ from their neighbours, so a lost, doubled or reordered chunk shows.
inline std::string Reply(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('!' + (i * 7 + i / CHUNK) % 90);
    }
    return text;
}

inline bool SendAll(int fd, const std::string& text) {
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
inline bool WaitUntilPeerDrained(int fd) {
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
inline bool PeerClosesWithin(int fd, std::chrono::milliseconds wait) {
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
inline constexpr auto CLOSE_WAIT = 2000ms;

inline std::function<void(Conn&)> AnswerThenWait(std::string reply) {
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
        std::filesystem::create_directories(orv::common::SOCKET_DIR);
        unlink(orv::common::SOCKET_PATH.c_str());
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, orv::common::SOCKET_PATH.c_str(), sizeof(addr.sun_path) - 1);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener, 3) != 0 || pipe(report_) != 0) {
            ADD_FAILURE() << "cannot bind " << orv::common::SOCKET_PATH << ": " << std::strerror(errno);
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
inline ChildResult SendInChild(const std::string& msg) {
    return RunInChild(NO_TERMINAL, [msg]() {
        ReportToParent(orv::common::sendSingleMessage(msg) ? "true" : "false");
        return 0;
    });
}

}  // namespace orv::test

#endif
