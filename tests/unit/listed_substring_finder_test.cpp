/*
 * Tests a search that takes a list of texts and tells which one, in list order, is the first to
 * occur somewhere in a line. A table covers chosen edge cases, such as overlaps, NUL bytes, empty
 * texts and equal hashes. Two further tests compare the finder with a plain search on random input
 * and run it on a list of 3000 texts. In all of them a finder is built once from its list and then
 * queried.
 */
#include "util/listed_substring_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using orv::common::ListedSubstringFinder;

constexpr size_t NONE = ListedSubstringFinder::npos;

// The expected value is an index into texts, not a position in the line; NONE stands for no match.
struct FinderCase {
    const char* name;
    std::vector<std::string> texts;
    std::string line;
    size_t expected;
};

void PrintTo(const FinderCase& c, std::ostream* os) {
    *os << c.name;
}

class ListedSubstringFinderTest : public testing::TestWithParam<FinderCase> {};

TEST_P(ListedSubstringFinderTest, FindsTheFirstListedTextInTheLine) {
    const FinderCase& c = GetParam();
    const ListedSubstringFinder finder(c.texts);
    EXPECT_EQ(finder.FindFirstListedIn(c.line), c.expected);
}

// The three texts differ in their last character alone, so a comparison that stops early would
// confuse them.
const std::string U1 = "6c1b5b0e-0000-4000-8000-000000000001";
const std::string U2 = "6c1b5b0e-0000-4000-8000-000000000002";
const std::string U3 = "6c1b5b0e-0000-4000-8000-000000000003";
// The length is given because construction from a plain literal would stop at the first NUL and
// keep just "qemu".
const std::string ARGS = std::string("qemu\0-name\0guest=vm1\0-uuid\0", 27);

// The Thue-Morse word of 2048 letters and its complement: different texts whose polynomial hashes
// modulo 2^64 agree for every base, so only the comparison of their bytes tells them apart.
std::string ThueMorse(char zero, char one) {
    std::string word(2048, zero);
    for (size_t i = 0; i < word.size(); ++i) {
        // The letter depends on whether the index has an even or odd number of one bits: indexes 0
        // to 3 give "abba" for the letters a and b. Swapping the arguments gives the complement.
        word[i] = __builtin_popcountll(i) % 2 == 0 ? zero : one;
    }
    return word;
}
const std::string TWIN = ThueMorse('a', 'b');
const std::string HASH_TWIN = ThueMorse('b', 'a');

// List order beats both position and length. With U3, U2, U1 listed and U1 standing before U2 in
// the line, the answer is 1, the place of U2. An empty text occurs in any line, even an empty one,
// so it wins unless an earlier listed text is contained. In the last twin case the line begins
// with a text of equal hash, and the search must go on past it to find the real one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListedSubstringFinderTest,
    testing::Values(
        FinderCase{"NoListedTexts", {}, ARGS + U1, NONE}, FinderCase{"NoneContained", {U2, U3}, ARGS + U1, NONE},
        FinderCase{"ContainedBetweenNulSeparatedWords", {U2, U1}, ARGS + U1 + std::string("\0-smp\0", 6), 1},
        FinderCase{"WholeLine", {U1}, U1, 0}, FinderCase{"AtTheStart", {U3, U1}, U1 + "-tail", 1},
        FinderCase{"LineShorterThanTheText", {U1}, U1.substr(0, 35), NONE},
        FinderCase{"TwoContainedCountsTheFirstInListOrderNotInTheLine", {U3, U2, U1}, ARGS + U1 + " " + U2, 1},
        FinderCase{"ContainedInsideALongerWord", {U1}, "guest=" + U1 + "x", 0},
        FinderCase{"OverlappingTexts", {"bcd", "abc"}, "xabcdx", 0},
        FinderCase{"ShorterLaterTextInsideALongerEarlierOne", {"abcd", "bc"}, "abcd", 0},
        FinderCase{"ShorterEarlierTextInsideALongerLaterOne", {"bc", "abcd"}, "abcd", 0},
        FinderCase{"LongerTextFirstInListButAbsent", {"abcde", "bc"}, "abcd", 1},
        FinderCase{"RepeatedTextCountsItsFirstPlace", {U2, U1, U1}, U1, 1},
        FinderCase{"DifferentLengthsEachMatched", {"zz", "yyy", "x"}, "x yyy", 1},
        FinderCase{"CaseMatters", {"ABC"}, "abc", NONE}, FinderCase{"BytesAboveAscii", {"\xe4\xf6"}, "a\xe4\xf6z", 0},
        FinderCase{"EmptyTextInEveryLine", {U1, ""}, "x", 1}, FinderCase{"EmptyTextInTheEmptyLine", {U1, ""}, "", 1},
        FinderCase{"EmptyTextAfterAContainedOne", {U1, ""}, U1, 0},
        FinderCase{"NulBytesInsideTexts", {std::string("a\0b", 3)}, std::string("xa\0by", 5), 0},
        FinderCase{"TextWithTheSameHashIsNoMatch", {TWIN}, HASH_TWIN, NONE},
        FinderCase{"TextBesideOneWithTheSameHash", {TWIN}, HASH_TWIN + TWIN, 0},
        FinderCase{"NulBytesDoNotMatchOtherBytes", {std::string("a\0b", 3)}, "xa by", NONE}),
    [](const auto& info) { return std::string(info.param.name); });

// The plain search the finder replaces: each text in list order, the first contained one wins.
size_t FirstContainedInListOrder(const std::vector<std::string>& texts, const std::string& line) {
    for (size_t i = 0; i < texts.size(); ++i) {
        // Searching for an empty text succeeds at position 0 even in an empty line, which matches
        // what the table demands of the finder.
        if (line.find(texts[i]) != std::string::npos) {
            return i;
        }
    }
    return NONE;
}

// Lines and texts over a two-letter alphabet overlap in every way the table cannot list.
TEST(ListedSubstringFinderAgreement, AgreesWithTheSearchInListOrderOnRandomTexts) {
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other numbers with a different one.
    std::mt19937 gen(20261226);
    auto randomText = [&gen](size_t maxLength) {
        // Length 0 is possible, and with so few letters repeated texts are frequent, so empty and
        // duplicate entries get tested too.
        std::string text(std::uniform_int_distribution<size_t>(0, maxLength)(gen), 'a');
        for (auto& c : text) {
            c = "ab"[gen() % 2];
        }
        return text;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> texts;
        // Zero is included, which covers a finder without texts.
        const int count = std::uniform_int_distribution<int>(0, 12)(gen);
        for (int i = 0; i < count; ++i) {
            texts.push_back(randomText(7));
        }
        const ListedSubstringFinder finder(texts);
        // Each finder serves eight lines, so state left behind by one query would disturb the
        // next. Over 2000 rounds this makes 16000 comparisons.
        for (int l = 0; l < 8; ++l) {
            const std::string line = randomText(30);
            ASSERT_EQ(finder.FindFirstListedIn(line), FirstContainedInListOrder(texts, line))
                << "round " << round << ", line '" << line << "'";
        }
    }
}

// Many texts of one length share the hash table and its filter.
TEST(ListedSubstringFinderAgreement, FindsEachOfThousandsOfUuids) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 3000; ++i) {
        // The sum has twelve digits for each i, so the tails run from 100000000000 to 100000002999
        // and no two texts are equal.
        std::string tail = std::to_string(100000000000 + i);
        uuids.push_back("6c1b5b0e-0000-4000-8000-" + tail.substr(tail.size() - 12));
    }
    const ListedSubstringFinder finder(uuids);
    for (size_t i = 0; i < uuids.size(); ++i) {
        ASSERT_EQ(finder.FindFirstListedIn(ARGS + uuids[i] + std::string("\0-smp\0", 6)), i);
    }
    // This text has the same length and the same first 24 characters as the listed ones, so its
    // last twelve digits must rule it out.
    EXPECT_EQ(finder.FindFirstListedIn(ARGS + "6c1b5b0e-0000-4000-8000-200000000000"), NONE);
}

}  // namespace
