#ifndef ORV_UTIL_MEM_SAFE_H
#define ORV_UTIL_MEM_SAFE_H

#include <cstddef>

namespace orv::common {

// Bounds-checking copy and fill: the destination's size is checked before
// anything is written, and a violation is an error code, never an overrun.
using errno_t = int;
constexpr errno_t EOK = 0;

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
errno_t memset_s(void* dest, size_t destMax, int c, size_t count);

}  // namespace orv::common

#endif
