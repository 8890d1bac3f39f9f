#ifndef ORV_UTIL_LISTED_SUBSTRING_FINDER_H
#define ORV_UTIL_LISTED_SUBSTRING_FINDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::common {

// Answers "which text of this list, in list order, is the first one that this line contains"
// in one pass over the line, whatever the length of the list: the windows of the line are
// rolled through a hash per distinct text length, and only windows whose hash is a listed
// text's are compared. The list must outlive the finder.
class ListedSubstringFinder {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    explicit ListedSubstringFinder(const std::vector<std::string>& texts);
    ListedSubstringFinder(std::vector<std::string>&&) = delete;

    // The smallest list index of a text that occurs anywhere in `line`; npos when none does.
    // An empty text occurs in every line, the empty line included.
    size_t FindFirstListedIn(std::string_view line) const;

private:
    struct Candidate {
        uint64_t hash;
        size_t index;
    };
    // All listed texts of one length, sorted by hash, behind a bit filter of their hashes.
    struct LengthGroup {
        size_t length = 0;
        uint64_t leadingPower = 1;  // the base to the power length - 1, to roll a byte out
        std::vector<Candidate> candidates;
        std::vector<uint64_t> filter;
        unsigned filterShift = 0;
    };

    static uint64_t HashOf(std::string_view text);
    static size_t FilterBitOf(const LengthGroup& group, uint64_t hash);
    static bool MayHold(const LengthGroup& group, uint64_t hash);
    void AddToGroup(size_t index);
    void FinishGroup(LengthGroup& group);
    size_t FirstIndexOfGroupIn(const LengthGroup& group, std::string_view line, size_t best) const;
    size_t FirstIndexWithHash(const LengthGroup& group, uint64_t hash, const char* window, size_t best) const;

    const std::vector<std::string>& texts_;
    size_t emptyTextIndex_ = npos;
    std::vector<LengthGroup> groups_;
};

}  // namespace orv::common

#endif
