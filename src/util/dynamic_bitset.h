/*
 * Provides a bit vector sized at run time and a set of static helpers that work on it.
 * DynamicBitset itself does no range checks, while the helpers that write a range check it against
 * the current size first. Positions are 16-bit in most helper signatures but size_t inside the
 * vector.
 */
#ifndef ORV_UTIL_DYNAMIC_BITSET_H
#define ORV_UTIL_DYNAMIC_BITSET_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orv::common {

// A growable bit vector whose length in bits is part of its value.
class DynamicBitset {
public:
    DynamicBitset() = default;
    // All bits start off; explicit keeps a plain number from silently turning into a bitset.
    explicit DynamicBitset(size_t bits) : bits_(bits, false) {}

    size_t size() const { return bits_.size(); }
    bool empty() const { return bits_.empty(); }
    // Like operator[], set and reset, this needs pos < size(); the vector is not grown and nothing
    // is checked.
    bool test(size_t pos) const { return bits_[pos]; }
    bool operator[](size_t pos) const { return bits_[pos]; }
    void set(size_t pos, bool value = true) { bits_[pos] = value; }
    void reset(size_t pos) { bits_[pos] = false; }
    // The value applies only to positions added by growing; existing bits keep theirs, and
    // shrinking drops the highest positions.
    void resize(size_t bits, bool value = false) { bits_.resize(bits, value); }
    void reserve(size_t bits) { bits_.reserve(bits); }
    void push_back(bool value) { bits_.push_back(value); }
    void clear() { bits_.clear(); }
    size_t count() const;
    bool any() const { return count() != 0; }
    bool none() const { return count() == 0; }
    // Lengths count as well: 10 and 100 differ although the same position is on.
    bool operator==(const DynamicBitset& other) const { return bits_ == other.bits_; }
    bool operator!=(const DynamicBitset& other) const { return bits_ != other.bits_; }

private:
    std::vector<bool> bits_;
};

// Operations on CPU and cluster-slot bitsets; no state of its own.
class Bitset {
public:
    static bool IsDynamicBitsetCross(const DynamicBitset& a, const DynamicBitset& b);
    // Returns the first position of n consecutive off bits, or -1 when there is none or n is 0.
    static int16_t FindFirstIdlePos(const DynamicBitset& bits, uint16_t start, uint16_t n);
    // Throws std::out_of_range for an empty or overlong range; DynamicBitsetSet and
    // DynamicBitsetClear log it instead.
    static void DynamicBitsetSetArea(DynamicBitset& bits, uint16_t start, uint16_t len, bool value);
    static void DynamicBitsetSet(DynamicBitset& bits, uint16_t start, uint16_t len);
    static void DynamicBitsetClear(DynamicBitset& bits, uint16_t start, uint16_t len);
    static void DynamicBitsetOr(DynamicBitset& a, const DynamicBitset& b);
    static void DynamicBitsetAnd(DynamicBitset& a, const DynamicBitset& b);
    static DynamicBitset DynamicBitsetNot(const DynamicBitset& bits);
    // Position start of the source becomes position 0 of the result.
    static DynamicBitset DynamicBitsetCut(const DynamicBitset& bits, uint16_t start, uint16_t len);
    static DynamicBitset GenDynamicBitSetByArea(uint16_t size, uint16_t start, uint16_t len);
    static DynamicBitset GenDynamicBitsetByCpuSet(uint16_t size, const std::set<uint16_t>& cpus);
    static DynamicBitset GenClusterBitSetByCpuSet(const DynamicBitset& bits, const std::set<uint16_t>& cpus);
    static std::set<uint16_t> GetDynamicBitsetAreaSet(const DynamicBitset& bits);
    // Appends len*8 bits of a libvirt CPU map, byte 0 first, least significant bit first.
    static void CpuMaskToDynamicBitset(const unsigned char* map, uint16_t len, DynamicBitset& out);
    static std::string DynamicBitsetToStr(const DynamicBitset& bits);
    // The blank-separated CPU numbers written into cgroup cpuset files.
    static std::string GetCpuSetFromDynamicBitset(const DynamicBitset& bits);
};

}  // namespace orv::common

#endif
