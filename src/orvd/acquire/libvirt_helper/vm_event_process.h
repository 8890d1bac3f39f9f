#ifndef ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_VM_EVENT_PROCESS_H
#define ORV_ORVD_ACQUIRE_LIBVIRT_HELPER_VM_EVENT_PROCESS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>

#include "common/vm_event_info.h"

namespace orv::sched {

// Turns libvirt's domain life-cycle events into typed events, queued for the event-handler thread.
class VmEventProcess {
public:
    // Starts the listener thread. The caller joins it after setting the stop flag: it runs inside
    // libvirt and logs, so it has to leave before libvirt is unloaded and the statics are destroyed.
    static std::thread Run();
    static void RunListener();
    // libvirt's domain life-cycle callback; its result is ignored by libvirt.
    static int EventCallback(void* conn, void* dom, int event, int detail, void* opaque);
    static void Push(const acquire::VmEventInfo& event);
    // 0 an event was taken; 1 the daemon stops (queued events are then dropped).
    static uint32_t Pop(acquire::VmEventInfo& out);
    // Wakes a waiting Pop; the caller has set Conf::exitFlag before.
    static void Stop();

    // Never destroyed: the detached listener may still push while the process exits.
    static std::queue<acquire::VmEventInfo>& vmEventQueue;
    static std::mutex mtx;
    static std::condition_variable& eventCv;

private:
    static int HandleStartEvent_(void* dom, acquire::VmEventInfo& event);
    static int HandleStopEvent_(void* dom, acquire::VmEventInfo& event);
};

}  // namespace orv::sched

#endif
