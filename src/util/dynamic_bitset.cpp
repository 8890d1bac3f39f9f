/*
 * Searches, combines, cuts and converts bitsets in which the position of a bit is its number, for
 * instance a CPU number. Range writes go through DynamicBitsetSetArea, which throws on a bad
 * range; the set and clear wrappers turn that into a log line and leave the bits alone. The
 * generators build on those wrappers, so bad input gives them bits that stay off rather than an
 * exception. Operations on two bitsets either compare the common length or demand equal sizes.
 */
#include "util/dynamic_bitset.h"

#include <stdexcept>

#include "common/logger.h"

namespace orv::common {

// Walks the whole vector, so any() and none(), which call it, cost the same full pass.
size_t DynamicBitset::count() const {
    size_t on = 0;
    for (bool bit : bits_) {
        on += bit ? 1 : 0;
    }
    return on;
}

// Positions beyond the shorter bitset count as off, so an empty bitset crosses nothing.
bool Bitset::IsDynamicBitsetCross(const DynamicBitset& a, const DynamicBitset& b) {
    size_t shorter = std::min(a.size(), b.size());
    for (size_t i = 0; i < shorter; ++i) {
        if (a[i] && b[i]) {
            return true;
        }
    }
    return false;
}

// Finds the lowest position at or after start where n bits in a row are off, or -1. For 01001
// (position 0 first), start 0 and n 2, the run reaches 2 at p = 3 and the result is 3 - 2 + 1 = 2.
int16_t Bitset::FindFirstIdlePos(const DynamicBitset& bits, uint16_t start, uint16_t n) {
    // The start test comes first so that the unsigned subtraction cannot wrap.
    if (n == 0 || start > bits.size() || bits.size() - start < n) {
        return -1;
    }
    uint32_t run = 0;
    for (size_t p = start; p < bits.size(); ++p) {
        run = bits[p] ? 0 : run + 1;
        if (run == n) {
            return static_cast<int16_t>(p - n + 1);
        }
    }
    return -1;
}

// Throws before the first write, so a refused range changes nothing; a length of 0 is refused too.
// The sum is taken in size_t so that it cannot wrap at 16 bits.
void Bitset::DynamicBitsetSetArea(DynamicBitset& bits, uint16_t start, uint16_t len, bool value) {
    if (len == 0 || static_cast<size_t>(start) + len > bits.size()) {
        throw std::out_of_range("End value out of range for uint16_t in range: " + std::to_string(bits.size()));
    }
    for (size_t i = start; i < static_cast<size_t>(start) + len; ++i) {
        bits.set(i, value);
    }
}

void Bitset::DynamicBitsetSet(DynamicBitset& bits, uint16_t start, uint16_t len) {
    try {
        DynamicBitsetSetArea(bits, start, len, true);
    } catch (const std::out_of_range& e) {
        ORV_LOG_ERROR(e.what());
    }
}

void Bitset::DynamicBitsetClear(DynamicBitset& bits, uint16_t start, uint16_t len) {
    try {
        DynamicBitsetSetArea(bits, start, len, false);
    } catch (const std::out_of_range& e) {
        ORV_LOG_ERROR(e.what());
    }
}

// Works in place on a; with unequal sizes a is left unchanged and only the log tells.
void Bitset::DynamicBitsetOr(DynamicBitset& a, const DynamicBitset& b) {
    if (a.size() != b.size()) {
        ORV_LOG_ERROR("The sizes of the bitsets are not equal.");
        return;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        a.set(i, a[i] || b[i]);
    }
}

void Bitset::DynamicBitsetAnd(DynamicBitset& a, const DynamicBitset& b) {
    if (a.size() != b.size()) {
        ORV_LOG_ERROR("The sizes of the bitsets are not equal.");
        return;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        a.set(i, a[i] && b[i]);
    }
}

// Inverts only the positions the bitset has, so the length is kept and an empty input gives an
// empty result.
DynamicBitset Bitset::DynamicBitsetNot(const DynamicBitset& bits) {
    DynamicBitset out(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        out.set(i, !bits[i]);
    }
    return out;
}

// The result has len bits even where the source ends earlier: cutting 4 bits from position 3 of
// 01101 gives 0100, the last two being padding.
DynamicBitset Bitset::DynamicBitsetCut(const DynamicBitset& bits, uint16_t start, uint16_t len) {
    DynamicBitset out(len);
    for (size_t i = 0; i < len && static_cast<size_t>(start) + i < bits.size(); ++i) {
        out.set(i, bits[start + i]);
    }
    return out;
}

// An area that does not fit is logged and yields a bitset of the full size with all bits off.
DynamicBitset Bitset::GenDynamicBitSetByArea(uint16_t size, uint16_t start, uint16_t len) {
    DynamicBitset out(size);
    DynamicBitsetSet(out, start, len);
    return out;
}

// CPUs are set one at a time, so a number at or beyond size is logged and skipped while the others
// still take effect.
DynamicBitset Bitset::GenDynamicBitsetByCpuSet(uint16_t size, const std::set<uint16_t>& cpus) {
    DynamicBitset out(size);
    for (uint16_t cpu : cpus) {
        DynamicBitsetSet(out, cpu, 1);
    }
    return out;
}

// Outside its contract (no CPUs, or CPUs past the source) the missing
// positions simply read as off; nothing outside either bitset is touched.
DynamicBitset Bitset::GenClusterBitSetByCpuSet(const DynamicBitset& bits, const std::set<uint16_t>& cpus) {
    if (cpus.empty()) {
        return DynamicBitset();
    }
    // The set is ordered, so its ends are the lowest and highest CPU. The cut spans everything
    // between them, gaps included: {4, 7} gives the 4 bits of CPUs 4 to 7.
    uint16_t lo = *cpus.begin();
    uint16_t hi = *cpus.rbegin();
    return DynamicBitsetCut(bits, lo, static_cast<uint16_t>(hi - lo + 1));
}

// Positions come in ascending order, so the end hint makes each insertion cheap.
std::set<uint16_t> Bitset::GetDynamicBitsetAreaSet(const DynamicBitset& bits) {
    std::set<uint16_t> on;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) {
            on.insert(on.end(), static_cast<uint16_t>(i));
        }
    }
    return on;
}

// Bits already in out stay in front, so out must be empty if positions are to equal CPU numbers. A
// byte 0x05 appends 10100000.
void Bitset::CpuMaskToDynamicBitset(const unsigned char* map, uint16_t len, DynamicBitset& out) {
    if (map == nullptr) {
        return;
    }
    out.reserve(out.size() + static_cast<size_t>(len) * 8);
    for (size_t byte = 0; byte < len; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            out.push_back(((map[byte] >> bit) & 1U) != 0);
        }
    }
}

std::string Bitset::DynamicBitsetToStr(const DynamicBitset& bits) {
    std::string text;
    text.reserve(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        text += bits[i] ? '1' : '0';
    }
    return text;
}

// Bits 0, 2 and 3 give "0 2 3"; with no bit on the text is empty, and the guard keeps pop_back off
// an empty string.
std::string Bitset::GetCpuSetFromDynamicBitset(const DynamicBitset& bits) {
    std::string text;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) {
            text += std::to_string(i) + " ";
        }
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

}  // namespace orv::common
