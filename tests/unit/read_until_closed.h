#ifndef ORV_TESTS_READ_UNTIL_CLOSED_H
#define ORV_TESTS_READ_UNTIL_CLOSED_H

#include <poll.h>
#include <unistd.h>

#include <string>

namespace orv::test {

// Everything the peer writes until it ends the stream; what came so far when nothing more comes
// within 30 s, so that a peer that never closes fails the test instead of hanging it.
inline std::string ReadUntilClosed(int fd) {
    std::string got;
    char chunk[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            return got;
        }
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            return got;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace orv::test

#endif
