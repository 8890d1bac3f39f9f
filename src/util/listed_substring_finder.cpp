/*
 * Finds the lowest list index among the texts that occur in a line, without searching for each
 * text separately. The constructor sorts the texts into groups of equal length, each with
 * hash-ordered candidates and a bit filter. A search slides one window per group along the line,
 * updating its hash byte by byte. The filter rejects most windows cheaply, and the rest go through
 * a binary search and a byte comparison, so a hash collision cannot produce a false match.
 */
#include "util/listed_substring_finder.h"

#include <algorithm>
#include <cstring>

namespace orv::common {

namespace {

constexpr uint64_t HASH_BASE = 0x100000001b3ULL;
// Spreads a hash towards the high bits, which FilterBitOf then uses as the filter position.
constexpr uint64_t FILTER_MIX = 0x9e3779b97f4a7c15ULL;
// Bits per listed text in a group's filter: few false hits for the cost of a small table.
constexpr size_t FILTER_BITS_PER_TEXT = 64;
// At least 4096 bits, or 64 words; a value below 6 could leave the filter without a single word.
constexpr unsigned MIN_FILTER_LOG2 = 12;

// Rounds up: 64 gives 6, 65 gives 7, and both 0 and 1 give 0.
unsigned Log2Ceil(size_t n) {
    unsigned log2 = 0;
    while ((size_t{1} << log2) < n) {
        ++log2;
    }
    return log2;
}

}  // namespace

ListedSubstringFinder::ListedSubstringFinder(const std::vector<std::string>& texts) : texts_(texts) {
    for (size_t i = 0; i < texts_.size(); ++i) {
        if (texts_[i].empty()) {
            // An empty text occurs in every line, so its lowest index is kept apart as the
            // starting result and never enters a group.
            emptyTextIndex_ = std::min(emptyTextIndex_, i);
            continue;
        }
        AddToGroup(i);
    }
    // Runs after all texts are added, since the filter size depends on the final number of
    // candidates.
    for (auto& group : groups_) {
        FinishGroup(group);
    }
}

// Polynomial hash modulo 2^64 in which the first byte has the highest power; "ab" gives 97 *
// HASH_BASE + 98. Bytes are taken as unsigned, as in the sliding step, or the two would disagree
// from 0x80 upwards.
uint64_t ListedSubstringFinder::HashOf(std::string_view text) {
    uint64_t hash = 0;
    for (unsigned char c : text) {
        hash = hash * HASH_BASE + c;
    }
    return hash;
}

size_t ListedSubstringFinder::FilterBitOf(const LengthGroup& group, uint64_t hash) {
    return static_cast<size_t>((hash * FILTER_MIX) >> group.filterShift);
}

// A clear bit proves that no candidate has this hash; a set bit may be a chance hit and needs the
// lookup.
bool ListedSubstringFinder::MayHold(const LengthGroup& group, uint64_t hash) {
    const size_t bit = FilterBitOf(group, hash);
    return (group.filter[bit / 64] >> (bit % 64)) & 1U;
}

void ListedSubstringFinder::AddToGroup(size_t index) {
    const size_t length = texts_[index].size();
    auto group = std::find_if(groups_.begin(), groups_.end(), [length](const auto& g) { return g.length == length; });
    if (group == groups_.end()) {
        group = groups_.insert(groups_.end(), LengthGroup{});
        group->length = length;
        // Builds HASH_BASE to the power length - 1, the weight of the window's first byte, needed
        // to remove it when sliding.
        for (size_t i = 1; i < length; ++i) {
            group->leadingPower *= HASH_BASE;
        }
    }
    group->candidates.push_back(Candidate{HashOf(texts_[index]), index});
}

void ListedSubstringFinder::FinishGroup(LengthGroup& group) {
    std::sort(group.candidates.begin(), group.candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.hash < b.hash; });
    // With 100 candidates, 6400 bits round up to 2^13 = 8192, so the shift is 51 and the filter
    // has 128 words.
    const unsigned log2 = std::max(MIN_FILTER_LOG2, Log2Ceil(group.candidates.size() * FILTER_BITS_PER_TEXT));
    group.filterShift = 64 - log2;
    group.filter.assign((size_t{1} << log2) / 64, 0);
    for (const auto& candidate : group.candidates) {
        const size_t bit = FilterBitOf(group, candidate.hash);
        group.filter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
}

size_t ListedSubstringFinder::FindFirstListedIn(std::string_view line) const {
    size_t best = emptyTextIndex_;
    for (const auto& group : groups_) {
        // No index is lower than 0, so further groups cannot improve the result.
        if (best == 0) {
            break;
        }
        best = std::min(best, FirstIndexOfGroupIn(group, line, best));
    }
    return best;
}

size_t ListedSubstringFinder::FirstIndexOfGroupIn(const LengthGroup& group, std::string_view line, size_t best) const {
    const size_t length = group.length;
    if (line.size() < length) {
        return npos;
    }
    uint64_t hash = HashOf(line.substr(0, length));
    for (size_t start = 0;; ++start) {
        if (MayHold(group, hash)) {
            best = std::min(best, FirstIndexWithHash(group, hash, line.data() + start, best));
        }
        // The end test precedes the slide, which would otherwise read the byte after the line.
        if (best == 0 || start + length == line.size()) {
            return best;
        }
        const auto out = static_cast<unsigned char>(line[start]);
        const auto in = static_cast<unsigned char>(line[start + length]);
        // For "abc" and length 2, removing 97 * HASH_BASE leaves 98, and 98 * HASH_BASE + 99 is
        // the hash of "bc". Unsigned wrap-around does not disturb this.
        hash = (hash - out * group.leadingPower) * HASH_BASE + in;
    }
}

// Equal hashes are compared byte for byte; of the texts that match (a text listed twice matches
// twice), the one earliest in the list counts.
size_t ListedSubstringFinder::FirstIndexWithHash(const LengthGroup& group, uint64_t hash, const char* window,
                                                 size_t best) const {
    // Relies on the sort in FinishGroup. That sort leaves equal hashes in no particular order, so
    // the loop visits all of them and takes the minimum.
    auto it = std::lower_bound(group.candidates.begin(), group.candidates.end(), hash,
                               [](const Candidate& c, uint64_t h) { return c.hash < h; });
    for (; it != group.candidates.end() && it->hash == hash; ++it) {
        if (std::memcmp(texts_[it->index].data(), window, group.length) == 0) {
            best = std::min(best, it->index);
        }
    }
    return best;
}

}  // namespace orv::common
