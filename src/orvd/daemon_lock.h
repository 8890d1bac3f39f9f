#ifndef ORV_ORVD_DAEMON_LOCK_H
#define ORV_ORVD_DAEMON_LOCK_H

namespace orv::sched {

// Takes the exclusive lock that one running orvd holds for its whole life. False, after one line
// on standard error and in the log, when another orvd holds it or it cannot be taken. The kernel
// releases it when the process ends, however it ends, so it never goes stale.
bool HoldDaemonLock();

}  // namespace orv::sched

#endif
