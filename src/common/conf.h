#ifndef ORV_COMMON_CONF_H
#define ORV_COMMON_CONF_H

#include <atomic>

namespace orv::sched {

class Conf {
public:
    // Set once by the signal handler, never reset; every loop of the daemon polls it.
    static std::atomic<bool> exitFlag;
};

}  // namespace orv::sched

#endif
