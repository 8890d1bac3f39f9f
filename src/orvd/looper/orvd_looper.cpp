#include "orvd/looper/orvd_looper.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <string>

#include "common/conf.h"
#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/acquire/libvirt_helper/vm_event_process.h"
#include "orvd/api/api.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "util/string_util.h"

namespace orv::sched {

using acquire::LibvirtHelper;
using acquire::VmEventInfo;
using acquire::VmEventType;

common::SocketServer OrvdLooper::server;
std::thread OrvdLooper::eventThread;
std::thread OrvdLooper::timerThread;
std::thread OrvdLooper::listenerThread;

namespace {

constexpr auto REQUEST_PAUSE = std::chrono::milliseconds(100);
constexpr auto COMPACTION_PERIOD = std::chrono::seconds(5);

// The daemon leaves every VM it knows pinned as libvirt configured it.
void RestoreLibvirtPinning() {
    common::VmInfoMap vms;
    LibvirtHelper::GetCache(vms);
    ClusterSched::GetInstance().RecoverVmVcpu(vms);
}

// Each pass (and a large reply served meanwhile) frees nearly all it allocated, but glibc keeps the
// freed pages of every thread's heap at their high-water mark; handing whole free pages back after
// each pass keeps a long-running daemon at its working set, for a walk of the free lists.
void ReturnFreedHeap() {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

}  // namespace

void OrvdLooper::Run() {
    try {
        listenerThread = VmEventProcess::Run();
        eventThread = std::thread(&OrvdLooper::VmEventHandler);
        timerThread = std::thread(&OrvdLooper::ClusterCompactionTimer);
    } catch (...) {
        // The threads already started must not outlive the statics; without the compaction thread
        // nobody else writes the pinning back.
        const bool timerStarted = timerThread.joinable();
        StopThreads();
        if (!timerStarted) {
            RestoreLibvirtPinning();
        }
        throw;
    }
    StartSocketServer();
}

int OrvdLooper::Stop() {
    StopThreads();
    return common::LibvirtModule::DeInit();
}

// Every thread has left libvirt, the logger and the statics once this returns.
void OrvdLooper::StopThreads() {
    // Run also returns without the flag (the socket server failed): the workers are stopped the same way.
    Conf::exitFlag.store(true);
    VmEventProcess::Stop();
    server.closeServer();
    for (std::thread* worker : {&eventThread, &timerThread, &listenerThread}) {
        if (worker->joinable()) {
            worker->join();
        }
    }
}

void OrvdLooper::StartSocketServer() {
    try {
        if (!server.startServer()) {
            ORV_LOG_ERROR("Failed to start server on uds.");
            return;
        }
        ORV_LOG_INFO("Server started. Waiting for client connection.");
        while (true) {
            if (Conf::exitFlag.load()) {
                ORV_LOG_INFO("Exit flag is true. Socket server exit.");
                return;
            }
            if (!server.acceptClient()) {
                // A wait ended by the stop is no failure: the flag ends the loop on the next turn.
                if (!Conf::exitFlag.load()) {
                    ORV_LOG_ERROR("Failed to accept client connection");
                }
                continue;
            }
            ServeOneClient();
            std::this_thread::sleep_for(REQUEST_PAUSE);
        }
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(std::string("Server error: ") + e.what());
    }
}

void OrvdLooper::ServeOneClient() {
    ORV_LOG_INFO("Client connected successfully");
    const std::string request = server.receiveMessage();
    if (request.empty()) {
        ORV_LOG_ERROR("No message received or connection closed");
    } else {
        ORV_LOG_INFO("Received message: " + common::StringUtil::EscapeControlChars(request));
    }
    std::string reply;
    const uint32_t status = Api::SocketMsgHandler(request, reply);
    common::SocketResponse response;
    response.retCode = static_cast<int32_t>(status);
    response.retMsg = reply;
    (void)server.sendMessage(response.ToString());
}

void OrvdLooper::VmEventHandler() {
    ORV_LOG_INFO("Start to listen vm event queue");
    while (!Conf::exitFlag.load()) {
        VmEventInfo event;
        event.type = VmEventType::UNKNOWN;
        if (VmEventProcess::Pop(event) == 1) {
            break;
        }
        if (event.type == VmEventType::START) {
            (void)ClusterSched::GetInstance().AddDomainInfo(event.info);
        } else if (event.type == VmEventType::STOP) {
            ClusterSched::GetInstance().DelDomainInfo(event.info.uuid);
        }
    }
    ORV_LOG_INFO("Exit flag is true. vm event handler exit.");
}

void OrvdLooper::ClusterCompactionTimer() {
    ORV_LOG_INFO("Start to run cluster compaction looper");
    while (true) {
        if (Conf::exitFlag.load()) {
            RestoreLibvirtPinning();
            ORV_LOG_INFO("Exit flag is true. Cluster compaction timer exit.");
            return;
        }
        ORV_LOG_INFO("Start compaction.");
        (void)ClusterSched::GetInstance().UpdateDomainInfosAndSched();
        ClusterSched::GetInstance().ClusterCompaction();
        ReturnFreedHeap();
        ORV_LOG_INFO("Wait next compaction.");
        std::this_thread::sleep_for(COMPACTION_PERIOD);
    }
}

}  // namespace orv::sched
