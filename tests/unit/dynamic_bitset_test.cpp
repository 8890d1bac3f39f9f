/*
 * Exercises the bit set helpers by building inputs from strings of 0 and 1, calling one Bitset
 * operation and comparing the result as text again. In that text the leftmost character is bit 0,
 * so expected values read in index order, not as binary numbers. Invalid ranges and unequal
 * lengths are checked twice over: the bits must stay as they were, and a LogCapture created before
 * the call must hold the error message. The remaining tests cover searching for free runs,
 * cutting, CPU masks and CPU list text.
 */
#include "util/dynamic_bitset.h"

#include <gtest/gtest.h>

#include "log_capture.h"

using orv::common::Bitset;
using orv::common::DynamicBitset;

namespace {

// Character i becomes bit i, so "1100" sets bits 0 and 1. A character other than '1' leaves its
// bit clear.
DynamicBitset FromStr(const std::string& text) {
    DynamicBitset bits(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        bits.set(i, text[i] == '1');
    }
    return bits;
}

// The position and length are unsigned, but the result is signed because -1 reports that no run
// was found.
struct IdleCase {
    const char* name;
    const char* bits;
    uint16_t start;
    uint16_t n;
    int16_t expected;
};

void PrintTo(const IdleCase& c, std::ostream* os) {
    *os << c.name;
}

class FindFirstIdlePosTest : public testing::TestWithParam<IdleCase> {};

TEST_P(FindFirstIdlePosTest, FindsFirstFreeRunFromStart) {
    const IdleCase& c = GetParam();
    EXPECT_EQ(Bitset::FindFirstIdlePos(FromStr(c.bits), c.start, c.n), c.expected);
}

// A clear bit counts as idle, and the result is the lowest position at or after start that begins
// n clear bits. In "00100000" a run of 3 from 0 is broken by bit 2, so the answer is 3. In
// "00010000" with start 2 and length 2, bit 2 is free but bit 3 is used, which moves the answer to
// 4. A length of zero gives -1 rather than start.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindFirstIdlePosTest,
    testing::Values(IdleCase{"WholeEmpty", "00000000", 0, 8, 0}, IdleCase{"TooFewLeftFromStart", "00000000", 1, 8, -1},
                    IdleCase{"StartAtEnd", "00000000", 8, 1, -1}, IdleCase{"StartPastEnd", "00000000", 9, 1, -1},
                    IdleCase{"ZeroLength", "00000000", 0, 0, -1}, IdleCase{"BeforeUsedBit", "00100000", 0, 2, 0},
                    IdleCase{"AfterUsedBit", "00100000", 0, 3, 3}, IdleCase{"RunMustStartAtStart", "00100000", 1, 1, 1},
                    IdleCase{"NoRunLongEnough", "00100000", 0, 6, -1},
                    IdleCase{"RunBeforeStartNotCounted", "00010000", 2, 2, 4}, IdleCase{"AllUsed", "1111", 0, 1, -1}),
    [](const testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

struct AreaCase {
    const char* name;
    uint16_t start;
    uint16_t len;
    const char* after;  // empty: rejected, bits unchanged
};

void PrintTo(const AreaCase& c, std::ostream* os) {
    *os << c.name;
}

class SetAreaTest : public testing::TestWithParam<AreaCase> {};

// An accepted area is tested through set and clear together: clearing the same area in a full set
// and inverting the result must give the text that setting it in an empty set gave.
TEST_P(SetAreaTest, SetsInsideOrLogsLengthAndKeepsBits) {
    const AreaCase& c = GetParam();
    orv::test::LogCapture log;
    DynamicBitset bits(8);
    Bitset::DynamicBitsetSet(bits, c.start, c.len);
    std::string after = c.after;
    if (!after.empty()) {
        EXPECT_EQ(Bitset::DynamicBitsetToStr(bits), after);
        EXPECT_TRUE(log.Messages("ERROR").empty());
        DynamicBitset full = FromStr("11111111");
        Bitset::DynamicBitsetClear(full, c.start, c.len);
        EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::DynamicBitsetNot(full)), after);
        return;
    }
    EXPECT_EQ(Bitset::DynamicBitsetToStr(bits), "00000000");
    // The number at the end of the message is the length of the bit set, not the end of the
    // requested area.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"End value out of range for uint16_t in range: 8"});
    // The log line also names the source file and the function, so renaming either one breaks
    // these two checks.
    EXPECT_NE(log.Lines().at(0).find("[dynamic_bitset.cpp:"), std::string::npos);
    EXPECT_NE(log.Lines().at(0).find("][DynamicBitsetSet]"), std::string::npos);
}

// Start plus length may equal the size but not exceed it: 6 + 2 = 8 is accepted, 7 + 2 = 9 is
// rejected. For 65535 + 2 the sum is 65537, which cut to sixteen bits would be 1 and look valid,
// so the check must work on the wider value. An empty area is rejected with the same message.
INSTANTIATE_TEST_SUITE_P(Cases, SetAreaTest,
                         testing::Values(AreaCase{"LastTwo", 6, 2, "00000011"}, AreaCase{"Whole", 0, 8, "11111111"},
                                         AreaCase{"OverlapsEnd", 7, 2, ""}, AreaCase{"StartAtEnd", 8, 1, ""},
                                         AreaCase{"FarPastEnd", 20, 1, ""}, AreaCase{"Empty", 0, 0, ""},
                                         AreaCase{"WrapsSixteenBits", 65535, 2, ""}),
                         [](const testing::TestParamInfo<AreaCase>& info) { return std::string(info.param.name); });

// The area variant reports a bad range by exception, whereas DynamicBitsetSet logs the same text.
// Here 3 + 2 = 5 exceeds the length 4, and 4 is the number in the message.
TEST(BitsetSetArea, ThrowsWithLengthAndChangesNothing) {
    DynamicBitset bits = FromStr("1010");
    try {
        // Reaching FAIL means the call returned normally; it ends the test at once.
        Bitset::DynamicBitsetSetArea(bits, 3, 2, false);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "End value out of range for uint16_t in range: 4");
    }
    EXPECT_EQ(Bitset::DynamicBitsetToStr(bits), "1010");
}

// Member 9 does not fit in 8 bits and costs one error, while 1 and 3 are still set. The area
// builder is stricter: 2 + 3 = 5 exceeds 4, so it yields four clear bits and logs the second
// error. The count rises to 2 because the capture keeps the first message.
TEST(BitsetBuild, CpuSetSkipsMembersPastSizeWithOneErrorEach) {
    orv::test::LogCapture log;
    DynamicBitset bits = Bitset::GenDynamicBitsetByCpuSet(8, {1, 9, 3});
    EXPECT_EQ(Bitset::DynamicBitsetToStr(bits), "01010000");
    EXPECT_EQ(log.Messages("ERROR").size(), 1u);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::GenDynamicBitSetByArea(8, 2, 3)), "00111000");
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::GenDynamicBitSetByArea(4, 2, 3)), "0000");
    EXPECT_EQ(log.Messages("ERROR").size(), 2u);
}

// With unequal lengths neither operation touches its target, and each logs one error, hence two
// identical messages. With equal lengths the target is changed in place, so the AND works on the
// result of the OR: 11100000 with 00110000 leaves 00100000.
TEST(BitsetCombine, OrAndRequireEqualLengths) {
    orv::test::LogCapture log;
    DynamicBitset a = FromStr("11000000");
    Bitset::DynamicBitsetOr(a, FromStr("0000000000000001"));
    Bitset::DynamicBitsetAnd(a, FromStr("0000000000000001"));
    EXPECT_EQ(Bitset::DynamicBitsetToStr(a), "11000000");
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{"The sizes of the bitsets are not equal.",
                                                               "The sizes of the bitsets are not equal."}));
    Bitset::DynamicBitsetOr(a, FromStr("01100000"));
    EXPECT_EQ(Bitset::DynamicBitsetToStr(a), "11100000");
    Bitset::DynamicBitsetAnd(a, FromStr("00110000"));
    EXPECT_EQ(Bitset::DynamicBitsetToStr(a), "00100000");
}

// Positions 0 to 3 are compared here. The first long operand shares bit 3; the second has just bit
// 12, which lies past the shorter length. An empty set has no position to share.
TEST(BitsetCross, OnlyBelowShorterLength) {
    DynamicBitset shortBits = FromStr("0001");
    EXPECT_TRUE(Bitset::IsDynamicBitsetCross(shortBits, FromStr("0001000000001000")));
    EXPECT_FALSE(Bitset::IsDynamicBitsetCross(shortBits, FromStr("0000000000001000")));
    EXPECT_FALSE(Bitset::IsDynamicBitsetCross(DynamicBitset(), shortBits));
}

// The result has the requested length even if the source ends earlier. From position 6 with length
// 4, bits 6 and 7 are copied and positions 8 and 9 become zeros. A start past the end gives zeros
// throughout.
TEST(BitsetCut, PadsPastSourceEnd) {
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::DynamicBitsetCut(FromStr("00000011"), 6, 4)), "1100");
    EXPECT_EQ(Bitset::DynamicBitsetCut(FromStr("1111"), 0, 0).size(), 0u);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::DynamicBitsetCut(FromStr("1111"), 9, 3)), "000");
}

TEST(BitsetCut, StopsAtLengthOfShrunkSource) {
    // Shrinking keeps the dropped bits in the storage word; the cut must not see them.
    DynamicBitset shrunk = FromStr("11111111");
    // After this, bits 2 and 3 are the last ones a cut from 2 may copy; the other four positions
    // must read as zero.
    shrunk.resize(4);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::DynamicBitsetCut(shrunk, 2, 6)), "110000");
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::DynamicBitsetCut(shrunk, 4, 3)), "000");
}

// The cut runs from the smallest to the largest CPU of the cluster, including those between that
// are not listed: {8, 11} yields four bits, with 9 and 10 taken from the host. No CPUs give an
// empty set. For {14, 17} the span reaches past the 16 host bits, and the excess is zero.
TEST(BitsetCut, ClusterMaskCopiesWholeSpan) {
    DynamicBitset host = Bitset::GenDynamicBitsetByCpuSet(16, {9, 10});
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::GenClusterBitSetByCpuSet(host, {8, 9, 10, 11})), "0110");
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::GenClusterBitSetByCpuSet(host, {8, 11})), "0110");
    EXPECT_EQ(Bitset::GenClusterBitSetByCpuSet(host, {}).size(), 0u);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(Bitset::GenClusterBitSetByCpuSet(host, {14, 17})), "0000");
}

// Bit b of byte k lands at 8 * k + b after the existing bits. 0x05 gives 0 and 2, and 0x80 in the
// second byte gives 8 + 7 = 15. With three bits already present these move to 3, 5 and 18, for a
// total length of 19.
TEST(BitsetCpuMask, AppendsLeastSignificantBitFirst) {
    const unsigned char map[] = {0x05, 0x80};
    DynamicBitset out;
    Bitset::CpuMaskToDynamicBitset(map, 2, out);
    EXPECT_EQ(Bitset::GetDynamicBitsetAreaSet(out), (std::set<uint16_t>{0, 2, 15}));
    EXPECT_EQ(out.size(), 16u);

    DynamicBitset prefixed = FromStr("111");
    Bitset::CpuMaskToDynamicBitset(map, 2, prefixed);
    EXPECT_EQ(Bitset::DynamicBitsetToStr(prefixed), "1111010000000000001");
}

// The CPU text lists set positions in ascending order, separated by blanks and without merging
// neighbours into ranges. A set with no bit set gives an empty string.
TEST(BitsetText, BitStringAndCpusetText) {
    EXPECT_EQ(Bitset::DynamicBitsetToStr(DynamicBitset()), "");
    EXPECT_EQ(Bitset::DynamicBitsetToStr(FromStr("1100")), "1100");
    EXPECT_EQ(Bitset::GetCpuSetFromDynamicBitset(DynamicBitset(8)), "");
    EXPECT_EQ(Bitset::GetCpuSetFromDynamicBitset(Bitset::GenDynamicBitsetByCpuSet(16, {0, 1, 5})), "0 1 5");
    EXPECT_EQ(Bitset::GetCpuSetFromDynamicBitset(Bitset::GenDynamicBitsetByCpuSet(16, {11})), "11");
}

}  // namespace
