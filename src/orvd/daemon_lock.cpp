#include "orvd/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "common/constants.h"
#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"

namespace orv::sched {
namespace {

// Open until the process ends: closing it would release the lock.
int heldLockFd = -1;

// An operator who typed the command sees why at once; the service's log keeps it too.
void Refuse(const std::string& text) {
    std::cerr << text << std::endl;
    ORV_LOG_ERROR(text);
}

}  // namespace

bool HoldDaemonLock() {
    const std::string& path = orv::common::DAEMON_LOCK_PATH;
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Refuse("Failed to open " + path + ", " + orv::common::formatRetCode(static_cast<unsigned int>(errno)));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        Refuse(err == EWOULDBLOCK
                   ? "orvd is already running"
                   : "Failed to lock " + path + ", " + orv::common::formatRetCode(static_cast<unsigned int>(err)));
        return false;
    }
    heldLockFd = fd;
    return true;
}

}  // namespace orv::sched
