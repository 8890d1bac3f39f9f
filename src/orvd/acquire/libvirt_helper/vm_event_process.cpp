/*
 * Receives libvirt's domain events on a listener thread, fills in what the daemon needs to know
 * about the VM, and passes the result through a queue to whichever thread calls Pop. The callback
 * maps the event and detail pair to a typed event; a start gathers VM data, process and threads, a
 * stop only the UUID. Both update the VM cache first and push afterwards. The queue, its mutex,
 * its condition variable and Conf::exitFlag together decide when a waiting Pop returns.
 */
#include "orvd/acquire/libvirt_helper/vm_event_process.h"

#include <exception>
#include <string>
#include <thread>

#include "common/conf.h"
#include "common/logger.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"

namespace orv::sched {

using acquire::LibvirtHelper;
using acquire::ProcHelper;
using acquire::VmEventInfo;
using acquire::VmEventType;

std::queue<VmEventInfo>& VmEventProcess::vmEventQueue = *new std::queue<VmEventInfo>();
// Guards vmEventQueue and is the mutex that eventCv waits with, so each access to the queue takes
// it.
std::mutex VmEventProcess::mtx;
std::condition_variable& VmEventProcess::eventCv = *new std::condition_variable();

std::thread VmEventProcess::Run() {
    return std::thread(RunListener);
}

void VmEventProcess::RunListener() {
    ORV_LOG_INFO("Start to listen vm event");
    const acquire::DomainEventCallback callback = &VmEventProcess::EventCallback;
    if (LibvirtHelper::GetInstance().RunEventDefaultImpl(callback) != 0) {
        ORV_LOG_ERROR("Failed to listen vm event");
    }
}

int VmEventProcess::EventCallback(void* /*conn*/, void* dom, int event, int detail, void* /*opaque*/) {
    if (dom == nullptr) {
        return 1;
    }
    VmEventInfo info;
    info.event = static_cast<orv::common::VirDomainEventType>(static_cast<uint8_t>(event));
    info.detail = static_cast<uint8_t>(detail);
    // The pair is the key, since the same event number can carry different details. A pair that is
    // not in the table is logged and counts as handled, with result 0.
    const auto mapped = acquire::vmEventTypeMap.find({static_cast<uint8_t>(event), info.detail});
    if (mapped == acquire::vmEventTypeMap.end()) {
        ORV_LOG_WARN("Untracked domain event. type=" + std::to_string(event) + ", detail=" + std::to_string(detail));
        return 0;
    }
    info.type = mapped->second;
    ORV_LOG_INFO("Receive domain event. id=" + std::to_string(static_cast<int32_t>(info.type)));
    // Nothing may be thrown back into libvirt's event loop: /proc readers and parsers can throw.
    try {
        switch (info.type) {
            case VmEventType::START:
                return HandleStartEvent_(dom, info);
            case VmEventType::STOP:
                return HandleStopEvent_(dom, info);
            default:
                break;
        }
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(std::string("Handle domain event failed. err: ") + e.what());
        return 1;
    }
    ORV_LOG_WARN("Unknown domain event, skip.");
    return 0;
}

// GetVmInfo comes first because the /proc scan searches by the UUID. The ids found go to
// FlushVmPidInfo before the event is cached and queued, and the cache is updated before Push wakes
// the consumer.
int VmEventProcess::HandleStartEvent_(void* dom, VmEventInfo& event) {
    const uint32_t ret = LibvirtHelper::GetVmInfo(dom, event.info);
    if (ret != 0) {
        return static_cast<int>(ret);
    }
    // The process map of this very walk: a scan on another thread cannot replace it in between.
    acquire::Uuid2PidMap pids;
    acquire::TaskListMap tasks;
    const acquire::VmVcpuTidMap vcpuTids = ProcHelper::GetInstance().GetVmProcList({event.info.uuid}, pids, tasks);
    LibvirtHelper::FlushVmPidInfo(vcpuTids, pids, event.info, &tasks);
    LibvirtHelper::AddVmInfoToCache(event.info);
    Push(event);
    return 0;
}

int VmEventProcess::HandleStopEvent_(void* dom, VmEventInfo& event) {
    if (LibvirtHelper::GetVmUUID(dom, event.info.uuid) != 0) {
        return 1;
    }
    LibvirtHelper::DelVmInfoToCache(event.info.uuid);
    Push(event);
    return 0;
}

void VmEventProcess::Push(const VmEventInfo& event) {
    std::lock_guard<std::mutex> lock(mtx);
    vmEventQueue.push(event);
    eventCv.notify_all();
}

uint32_t VmEventProcess::Pop(VmEventInfo& out) {
    std::unique_lock<std::mutex> lock(mtx);
    // The loop tests again after each wake-up, because a wait can end without cause and another
    // consumer may have emptied the queue first.
    while (vmEventQueue.empty() && !Conf::exitFlag.load()) {
        eventCv.wait(lock);
    }
    if (Conf::exitFlag.load()) {
        return 1;
    }
    out = vmEventQueue.front();
    vmEventQueue.pop();
    return 0;
}

void VmEventProcess::Stop() {
    // Without the lock the notification could fall between Pop's test of the exit flag and its
    // wait, and Pop would then sleep on.
    std::lock_guard<std::mutex> lock(mtx);
    eventCv.notify_all();
}

}  // namespace orv::sched
