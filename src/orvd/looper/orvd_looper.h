#ifndef ORV_ORVD_LOOPER_ORVD_LOOPER_H
#define ORV_ORVD_LOOPER_ORVD_LOOPER_H

#include <thread>

#include "cli/socket/socket_server.h"

namespace orv::sched {

// The running daemon: the listener, event-handler and compaction threads, and the control-socket
// loop on the main thread; Stop is the orderly stop that main runs once Run has returned.
class OrvdLooper {
public:
    // Starts the three threads, then serves the socket on the calling thread until its loop ends.
    static void Run();
    // Sets the stop flag when Run ended without it, wakes and joins every thread, closes the socket
    // and unloads libvirt; returns the unloading's result.
    static int Stop();
    static void StartSocketServer();
    static void VmEventHandler();
    static void ClusterCompactionTimer();

    static common::SocketServer server;
    static std::thread eventThread;
    static std::thread timerThread;
    // Joined, not detached: it runs inside libvirt and logs, so it must have left before libvirt is
    // unloaded and before the logger and the other statics are destroyed.
    static std::thread listenerThread;

private:
    static void ServeOneClient();
    static void StopThreads();
};

}  // namespace orv::sched

#endif
