#ifndef ORV_COMMON_VM_EVENT_INFO_H
#define ORV_COMMON_VM_EVENT_INFO_H

#include <cstdint>
#include <map>
#include <utility>

#include "common/vm_info.h"

namespace orv::common {

// libvirt's numbering of domain life-cycle event types; only the followed ones are named.
enum class VirDomainEventType : uint8_t {
    STARTED = 2,
    STOPPED = 5,
    SHUTDOWN = 6,
};

}  // namespace orv::common

namespace orv::sched::acquire {

enum class VmEventType : int32_t {
    UNKNOWN = 1,
    START = 2,
    STOP = 3,
};

// One queued life-cycle event. `info` is the whole record for START and only the UUID for STOP.
struct VmEventInfo {
    orv::common::VirDomainEventType event{};
    uint8_t detail = 0;
    VmEventType type = VmEventType::UNKNOWN;
    orv::common::VmInfo info;
};

// The (event type, detail) pairs the daemon follows; every other pair is logged and dropped.
inline const std::map<std::pair<uint8_t, uint8_t>, VmEventType> vmEventTypeMap = {
    {{2, 0}, VmEventType::START},  // started, booted
    {{5, 0}, VmEventType::STOP},   // stopped after a shutdown
    {{5, 1}, VmEventType::STOP},   // stopped, destroyed
    {{6, 2}, VmEventType::STOP},   // shutdown finished, initiated by the host
};

}  // namespace orv::sched::acquire

#endif
