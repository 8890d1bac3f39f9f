/*
 * Reads and changes the calling thread's capability sets through the raw capget and capset system
 * calls. At start-up GetCapabilities checks that the sets can be read, then SetInitialCapabilities
 * cuts them down to two permitted capabilities with none effective. From then on a capability
 * takes effect only after ModifyEffectiveCapabilities has raised it, and ClearCapabilities drops
 * it again through the same path. The helpers work on a pair of 32-bit records, picking the record
 * by cap / 32 and the bit by cap % 32.
 */
#include "orvd/security/orv_security_manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "util/mem_safe.h"

namespace orv::security {
namespace {

using orv::common::RET_FAILED;
using orv::common::RET_NOT_PERMITTED;
using orv::common::RET_SUCCESS;
using orv::common::RET_UNAVAILABLE;

constexpr uint32_t CAP_RECORD_NUM = 2;  // version 3: capabilities 0 to 63
// Covers both records: capset reads the second one too, so it must be cleared along with the
// first.
constexpr size_t CAP_DATA_SIZE = sizeof(__user_cap_data_struct) * CAP_RECORD_NUM;
constexpr uint32_t CAP_BITS_PER_RECORD = 32;

// The buffer comes from new[], so it has to be released with delete[].
struct CapDataDeleter {
    void operator()(__user_cap_data_struct* data) const { delete[] data; }
};
using CapDataBuffer = std::unique_ptr<__user_cap_data_struct[], CapDataDeleter>;

// Version 3 makes the kernel transfer two records, so a buffer passed with this header needs room
// for CAP_RECORD_NUM of them.
__user_cap_header_struct ThreadCapHeader() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return header;
}

// 12 when no buffer can be had, 1 when it cannot be cleared; the caller logs the latter.
uint32_t AllocZeroedCapData(CapDataBuffer& data) {
    // The nothrow form turns a lack of memory into a return code instead of an exception. The
    // records start uninitialised, hence the clearing below.
    data.reset(new (std::nothrow) __user_cap_data_struct[CAP_RECORD_NUM]);
    if (!data) {
        return RET_UNAVAILABLE;
    }
    if (orv::common::memset_s(data.get(), CAP_DATA_SIZE, 0, CAP_DATA_SIZE) != orv::common::EOK) {
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

// Gives the bit within a record, not the record: 33 yields bit 1 (33 % 32), which belongs to
// record 1 (33 / 32).
uint32_t CapBit(uint32_t cap) {
    return 1U << (cap % CAP_BITS_PER_RECORD);
}

// A number of 64 or more lies outside both records and is treated as not permitted.
bool IsPermitted(const __user_cap_data_struct* data, uint32_t cap) {
    if (cap >= CAP_RECORD_NUM * CAP_BITS_PER_RECORD) {
        return false;
    }
    return (data[cap / CAP_BITS_PER_RECORD].permitted & CapBit(cap)) != 0;
}

// Does not check the range itself: a number of 64 or more would index past the second record, so
// the caller must have passed the list through IsPermitted first. Other effective bits stay as
// they were.
void ApplyEffective(__user_cap_data_struct* data, const std::vector<uint32_t>& caps, bool raise) {
    for (uint32_t cap : caps) {
        uint32_t& effective = data[cap / CAP_BITS_PER_RECORD].effective;
        effective = raise ? (effective | CapBit(cap)) : (effective & ~CapBit(cap));
    }
}

}  // namespace

// Only adds bits: on a cleared buffer the mask becomes 8 + 2 = 10 (capabilities 3 and 1), while
// bits already set would remain.
void SetCapabilitiesData(__user_cap_data_struct* data) {
    data[0].permitted |= CapBit(CAP_FOWNER) | CapBit(CAP_DAC_OVERRIDE);
}

// Returns the system call's own result, 0 or -1 with the reason in errno, so callers must read
// errno before another call changes it.
int OrvSecurityManager::GetCap(__user_cap_header_struct* header, __user_cap_data_struct* data) {
    return static_cast<int>(syscall(SYS_capget, header, data));
}

// Replaces the effective, permitted and inheritable sets together, so the caller must fill in all
// three and not just the one it wants to change.
int OrvSecurityManager::SetCap(__user_cap_header_struct* header, __user_cap_data_struct* data) {
    return static_cast<int>(syscall(SYS_capset, header, data));
}

uint32_t OrvSecurityManager::GetCapabilities() {
    __user_cap_header_struct header = ThreadCapHeader();
    CapDataBuffer data;
    uint32_t ret = AllocZeroedCapData(data);
    if (ret == RET_FAILED) {
        ORV_LOG_ERROR("Failed to clear the data structure.");
    }
    if (ret != RET_SUCCESS) {
        return ret;
    }
    errno = 0;
    if (GetCap(&header, data.get()) != 0) {
        ORV_LOG_ERROR("Failed to get capabilities, ErrorCode=" + std::to_string(errno));
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

// Whatever is left zero in the buffer is given up. A capability dropped from the permitted set
// cannot be regained with capset, so one needed later must be added in SetCapabilitiesData.
uint32_t OrvSecurityManager::SetInitialCapabilities() {
    __user_cap_header_struct header = ThreadCapHeader();
    CapDataBuffer data;
    uint32_t ret = AllocZeroedCapData(data);
    if (ret == RET_FAILED) {
        ORV_LOG_ERROR("Failed to clear the capData structure.");
    }
    if (ret != RET_SUCCESS) {
        return ret;
    }
    SetCapabilitiesData(data.get());
    errno = 0;
    if (SetCap(&header, data.get()) != 0) {
        ORV_LOG_ERROR("Failed to set capabilities, ErrorCode=" + std::to_string(errno));
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

// Starts from the current sets because capset writes them all; beginning with an empty buffer
// would wipe the permitted set.
uint32_t OrvSecurityManager::ModifyEffectiveCapabilities(const std::vector<uint32_t>& caps, OrvCapOperateType op) {
    __user_cap_header_struct header = ThreadCapHeader();
    __user_cap_data_struct data[CAP_RECORD_NUM] = {};
    errno = 0;
    if (GetCap(&header, data) != 0) {
        ORV_LOG_ERROR("Failed to get capabilities, ErrorCode=" + std::to_string(errno));
        return RET_FAILED;
    }
    // The whole list is checked before a bit is changed, so one refused capability leaves the
    // thread's sets untouched.
    for (uint32_t cap : caps) {
        if (!IsPermitted(data, cap)) {
            ORV_LOG_ERROR("Capability not in permitted set, ErrorCode=" + std::to_string(RET_NOT_PERMITTED));
            return RET_NOT_PERMITTED;
        }
    }
    // An enum can hold a value outside its named constants; without this check such a value would
    // be handled as a drop.
    if (op != OrvCapOperateType::CAP_ADD && op != OrvCapOperateType::CAP_DELETE) {
        ORV_LOG_ERROR("Invalid operation, ErrorCode=" + std::to_string(RET_NOT_PERMITTED));
        return RET_NOT_PERMITTED;
    }
    ApplyEffective(data, caps, op == OrvCapOperateType::CAP_ADD);
    if (SetCap(&header, data) != 0) {
        ORV_LOG_ERROR("Failed to set capabilities, ErrorCode=" + std::to_string(errno));
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

// Shares the permitted check with raising, so one listed capability outside the permitted set
// means that none of the list is dropped.
void OrvSecurityManager::ClearCapabilities(const std::vector<uint32_t>& caps) {
    if (ModifyEffectiveCapabilities(caps, OrvCapOperateType::CAP_DELETE) != RET_SUCCESS) {
        ORV_LOG_ERROR("Delete capabilities failed.");
    }
}

}  // namespace orv::security
