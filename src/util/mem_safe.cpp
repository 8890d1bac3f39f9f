#include "util/mem_safe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv::common {
namespace {

// Sizes beyond this are taken for negative values converted to size_t.
constexpr size_t MEM_MAX_SIZE = SIZE_MAX >> 1;

bool Overlaps(const void* a, const void* b, size_t count) {
    auto lo = reinterpret_cast<uintptr_t>(a);
    auto hi = reinterpret_cast<uintptr_t>(b);
    return lo < hi ? hi - lo < count : lo - hi < count;
}

}  // namespace

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == nullptr || src == nullptr) {
        return EINVAL;
    }
    if (destMax == 0 || destMax > MEM_MAX_SIZE || count > destMax) {
        return ERANGE;
    }
    if (count == 0) {
        return EOK;
    }
    if (Overlaps(dest, src, count)) {
        return EINVAL;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

errno_t memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr) {
        return EINVAL;
    }
    if (destMax == 0 || destMax > MEM_MAX_SIZE || count > destMax) {
        return ERANGE;
    }
    std::memset(dest, c, count);
    // Keeps the fill even when the buffer is not read again (clearing secrets).
    asm volatile("" : : "r"(dest) : "memory");
    return EOK;
}

}  // namespace orv::common
