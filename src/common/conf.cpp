/*
 * Defines the stop flag, lock-free so a signal handler cannot deadlock.
 */
#include "common/conf.h"

namespace orv::sched {

std::atomic<bool> Conf::exitFlag{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores the stop flag");

}  // namespace orv::sched
