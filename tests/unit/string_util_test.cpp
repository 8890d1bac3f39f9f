/*
 * Pins down the StringUtil helpers with tables of inputs and exact results. ParseStringRange turns
 * a list such as 0-1,6-8 into a set of uint16_t and is lenient about blanks and empty pieces,
 * whereas the single-number parsers accept nothing but digits. Both report bad text as
 * std::invalid_argument and numbers that are too large as std::out_of_range, and the wording is
 * checked as well as the type. The remaining tests cover trimming, the bracketed printing of
 * collections and the escaping of control characters.
 */
#include "util/string_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using orv::common::StringUtil;

namespace {

// Neither exception type derives from the other, so a catch for one cannot take in the other.
enum class Thrown { NONE, INVALID_ARGUMENT, OUT_OF_RANGE };

struct RangeCase {
    const char* name;
    std::string text;
    // Compared only when thrown is NONE; otherwise message is what counts.
    std::set<uint16_t> expected;
    Thrown thrown;
    std::string message;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Both ends are included. The counter has to be wider than the elements: a uint16_t counter would
// wrap from 65535 to 0 and, with to = 65535, the loop would never end.
std::set<uint16_t> Span(uint32_t from, uint32_t to) {
    std::set<uint16_t> out;
    for (uint32_t v = from; v <= to; ++v) {
        out.insert(static_cast<uint16_t>(v));
    }
    return out;
}

class ParseStringRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseStringRangeTest, ParsesOrThrowsExactText) {
    const RangeCase& c = GetParam();
    switch (c.thrown) {
        case Thrown::NONE:
            EXPECT_EQ(StringUtil::ParseStringRange(c.text), c.expected);
            return;
        case Thrown::INVALID_ARGUMENT:
            try {
                StringUtil::ParseStringRange(c.text);
                // Reached only if the call returned. FAIL records the failure and leaves the
                // function without throwing, so the catch below cannot hide it; an exception of
                // another type passes the catch and GoogleTest reports it.
                FAIL() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            return;
        case Thrown::OUT_OF_RANGE:
            try {
                StringUtil::ParseStringRange(c.text);
                FAIL() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            return;
    }
}

// The text is cut at commas, blanks around the pieces and around a dash are dropped, and empty
// pieces are skipped. A range splits at its first dash, so "1-2-3" has the end "2-3" and "-3" an
// empty start, both invalid. Digits are checked before size: a long run of nines followed by abc
// is invalid, not out of range. Size is checked before order, so a start of 2^64 + 1 with end 1
// reports the start and not a reversed range. Work goes left to right, and in "1,x,70000" the x is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStringRangeTest,
    testing::Values(
        RangeCase{"RangesAndSingles", "0-1,6-8", {0, 1, 6, 7, 8}, Thrown::NONE, ""},
        RangeCase{"TrailingLineFeed", "0-3\n", {0, 1, 2, 3}, Thrown::NONE, ""},
        RangeCase{"EmptyText", "", {}, Thrown::NONE, ""}, RangeCase{"BlanksOnly", "   ", {}, Thrown::NONE, ""},
        RangeCase{"CommasOnly", ",,,", {}, Thrown::NONE, ""},
        RangeCase{"DuplicatesMerge", "3,1-2,3", {1, 2, 3}, Thrown::NONE, ""},
        RangeCase{"BlanksAroundDash", " 3 - 5 ", {3, 4, 5}, Thrown::NONE, ""},
        RangeCase{"SingletonRange", "5-5", {5}, Thrown::NONE, ""},
        RangeCase{"RangeEndingAtMax", "65530-65535", Span(65530, 65535), Thrown::NONE, ""},
        RangeCase{"MaxSingle", "65535", {65535}, Thrown::NONE, ""},
        RangeCase{"LeadingZeros", "007", {7}, Thrown::NONE, ""},
        RangeCase{"SingleTooLarge",
                  "65536",
                  {},
                  Thrown::OUT_OF_RANGE,
                  "Value out of range for uint16_t in single value: 65536"},
        RangeCase{"ReversedRange",
                  "8-6",
                  {},
                  Thrown::INVALID_ARGUMENT,
                  "Start value is greater than end value in range: 8-6"},
        RangeCase{"TwoDashes", "1-2-3", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in range end: 2-3"},
        RangeCase{"MissingStart", "-3", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in range start: "},
        RangeCase{"MissingEnd", "5-", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in range end: "},
        RangeCase{"Stride", "0-7:2", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in range end: 7:2"},
        RangeCase{"DigitsThenLettersHugeIsInvalid",
                  "99999999999999999999999abc",
                  {},
                  Thrown::INVALID_ARGUMENT,
                  "Invalid argument in single value: 99999999999999999999999abc"},
        RangeCase{"StartTooLarge",
                  "70000-70001",
                  {},
                  Thrown::OUT_OF_RANGE,
                  "Start value out of range for uint16_t in range: 70000"},
        RangeCase{
            "EndTooLarge", "1-70000", {}, Thrown::OUT_OF_RANGE, "End value out of range for uint16_t in range: 70000"},
        RangeCase{"SingleTwoToThe64",
                  "18446744073709551616",
                  {},
                  Thrown::OUT_OF_RANGE,
                  "Value out of range for uint16_t in single value: 18446744073709551616"},
        RangeCase{"StartTwoToThe64PlusOne",
                  "18446744073709551617-1",
                  {},
                  Thrown::OUT_OF_RANGE,
                  "Start value out of range for uint16_t in range: 18446744073709551617"},
        RangeCase{"EndTwoToThe64",
                  "0-18446744073709551616",
                  {},
                  Thrown::OUT_OF_RANGE,
                  "End value out of range for uint16_t in range: 18446744073709551616"},
        RangeCase{"SignedStart", "+1-2", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in range start: +1"},
        RangeCase{"FirstErrorWins", "1,x,70000", {}, Thrown::INVALID_ARGUMENT, "Invalid argument in single value: x"}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

struct NumberCase {
    const char* name;
    // The results of all three parsers are widened to uint64_t so that one table can hold them.
    std::function<uint64_t(const char*)> parse;
    const char* text;
    uint64_t expected;
    Thrown thrown;
    std::string message;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class NumberParserTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberParserTest, ParsesOrThrowsExactText) {
    const NumberCase& c = GetParam();
    try {
        uint64_t value = c.parse(c.text);
        // A call that should have thrown but returned stops here, with its value in the message; a
        // call that should have returned but threw fails in a catch below, where thrown is still
        // NONE.
        ASSERT_EQ(c.thrown, Thrown::NONE) << "expected an exception, got " << value;
        EXPECT_EQ(value, c.expected);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(c.thrown, Thrown::INVALID_ARGUMENT);
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(c.thrown, Thrown::OUT_OF_RANGE);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const auto U16 = [](const char* t) { return static_cast<uint64_t>(StringUtil::StringToUint16(t)); };
const auto U32 = [](const char* t) { return static_cast<uint64_t>(StringUtil::StringToUint32(t)); };
// A negative pid would turn into a huge uint64_t here and match no expected value.
const auto PID = [](const char* t) { return static_cast<uint64_t>(StringUtil::StringToPidt(t)); };
const char* const NINES = "9999999999999999999999999";
// 2^64 and 2^64 + 1: a parser that wraps would read them as 0 and 1.
const char* const TWO_TO_64 = "18446744073709551616";
const char* const TWO_TO_64_PLUS_1 = "18446744073709551617";

// The limits sit on each side of the maximum: 65535 and 65536, 4294967295 and 4294967296, and for
// a pid 2147483647 and 2147483648, the edge of a signed 32-bit number. Nothing is trimmed, so " 1"
// and "12\n" are invalid, though ParseStringRange accepts a line feed at the end. Null and empty
// text have messages of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberParserTest,
    testing::Values(
        NumberCase{"Uint16Max", U16, "65535", 65535, Thrown::NONE, ""},
        NumberCase{"Uint16Over", U16, "65536", 0, Thrown::OUT_OF_RANGE, "Out of range: 65536"},
        NumberCase{"PidMax", PID, "2147483647", 2147483647, Thrown::NONE, ""},
        NumberCase{"PidOver", PID, "2147483648", 0, Thrown::OUT_OF_RANGE, "Out of range: 2147483648"},
        NumberCase{"Uint32Max", U32, "4294967295", 4294967295u, Thrown::NONE, ""},
        NumberCase{"Uint32Over", U32, "4294967296", 0, Thrown::OUT_OF_RANGE, "Out of range: 4294967296"},
        NumberCase{"NinesUint16", U16, NINES, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + NINES},
        NumberCase{"NinesUint32", U32, NINES, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + NINES},
        NumberCase{"NinesPid", PID, NINES, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + NINES},
        NumberCase{"TwoTo64Uint16", U16, TWO_TO_64, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + TWO_TO_64},
        NumberCase{"TwoTo64Uint32", U32, TWO_TO_64, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + TWO_TO_64},
        NumberCase{"TwoTo64Pid", PID, TWO_TO_64, 0, Thrown::OUT_OF_RANGE, std::string("Out of range: ") + TWO_TO_64},
        NumberCase{"TwoTo64PlusOneUint16", U16, TWO_TO_64_PLUS_1, 0, Thrown::OUT_OF_RANGE,
                   std::string("Out of range: ") + TWO_TO_64_PLUS_1},
        NumberCase{"TwoTo64PlusOneUint32", U32, TWO_TO_64_PLUS_1, 0, Thrown::OUT_OF_RANGE,
                   std::string("Out of range: ") + TWO_TO_64_PLUS_1},
        NumberCase{"TwoTo64PlusOnePid", PID, TWO_TO_64_PLUS_1, 0, Thrown::OUT_OF_RANGE,
                   std::string("Out of range: ") + TWO_TO_64_PLUS_1},
        NumberCase{"LeadingZeros", U16, "007", 7, Thrown::NONE, ""},
        NumberCase{"Null", U16, nullptr, 0, Thrown::INVALID_ARGUMENT, "Input string is nullptr"},
        NumberCase{"Empty", PID, "", 0, Thrown::INVALID_ARGUMENT, "Input string is empty"},
        NumberCase{"LeadingBlank", U32, " 1", 0, Thrown::INVALID_ARGUMENT,
                   "Input string contains non-digit characters"},
        NumberCase{"Sign", PID, "-1", 0, Thrown::INVALID_ARGUMENT, "Input string contains non-digit characters"},
        NumberCase{"TrailingLineFeed", U16, "12\n", 0, Thrown::INVALID_ARGUMENT,
                   "Input string contains non-digit characters"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// White space includes form feed and vertical tab; the two blanks between a and b stay. Text of
// nothing but blanks becomes empty.
TEST(StringUtilTrim, RemovesOnlyOuterWhiteSpace) {
    EXPECT_EQ(StringUtil::Trim(" \t \t"), "");
    EXPECT_EQ(StringUtil::Trim(""), "");
    EXPECT_EQ(StringUtil::Trim("\f\v a  b \r\n"), "a  b");
}

TEST(StringUtilPrinters, FrameElementsWithSeparator) {
    EXPECT_EQ(StringUtil::SetToStr(std::set<uint16_t>{}, ", "), "[]");
    EXPECT_EQ(StringUtil::SetToStr(std::set<uint16_t>{3, 1}, ", "), "[1, 3]");
    EXPECT_EQ(StringUtil::SetToStr(std::set<std::string>{"b_1", "a_0"}, ", "), "[a_0, b_1]");

    // ObjVecToStr needs no base class, only a ToStr method on the element.
    struct Item {
        std::string text;
        std::string ToStr() const { return text; }
    };
    EXPECT_EQ(StringUtil::ObjVecToStr(std::vector<Item>{}, ", "), "[]");
    // A vector keeps its order, z before a, while the sets above come out sorted.
    EXPECT_EQ(StringUtil::ObjVecToStr(std::vector<Item>{{"z"}, {"a"}}, "; "), "[z; a]");
}

struct EscapeCase {
    const char* name;
    std::string text;
    std::string expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeControlCharsTest : public testing::TestWithParam<EscapeCase> {};

// A control byte becomes a backslash, an x and two lower-case hex digits, so ESC turns into \x1b.
TEST_P(EscapeControlCharsTest, EscapesControlCharactersOnly) {
    EXPECT_EQ(StringUtil::EscapeControlChars(GetParam().text), GetParam().expected);
}

// The cases put the borders at 0x1f, which is escaped, and at the blank and ~, which stay; 0x7f is
// escaped as well. Bytes from 0x80 up are kept, which leaves UTF-8 whole; where char is signed
// they are negative, so a bare test for less than 0x20 would wrongly escape them. The NUL case
// passes its length of 4 because the constructor without one would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlCharsTest,
    testing::Values(EscapeCase{"PlainTextUnchanged", "vm-1 0-3,8 \"quoted\" \\x41", "vm-1 0-3,8 \"quoted\" \\x41"},
                    EscapeCase{"Empty", "", ""},
                    EscapeCase{"LineFeedCannotStartALine", "a\n[2026-01-01][ERROR]forged",
                               "a\\x0a[2026-01-01][ERROR]forged"},
                    EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\x0db\\x09c"},
                    EscapeCase{"TerminalEscapeSequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
                    EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                    EscapeCase{"FirstAndLastPrintable", " ~\x1f", " ~\\x1f"},
                    EscapeCase{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
