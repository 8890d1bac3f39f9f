/*
 * Checks that the bounded copy and fill return an error code for bad arguments and leave the
 * destination untouched. Buffers start out filled with dots or known text, so a stray write shows
 * up as a changed character.
 */
#include "util/mem_safe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using orv::common::EOK;

namespace {

struct CopyCase {
    const char* name;
    bool nullDest;
    bool nullSrc;
    size_t destMax;
    size_t count;
    int expected;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class MemcpySTest : public testing::TestWithParam<CopyCase> {};

TEST_P(MemcpySTest, ChecksBeforeWriting) {
    const CopyCase& c = GetParam();
    char dest[8];
    std::memset(dest, '.', sizeof(dest));
    const char src[16] = "abcdefghijklmno";
    int ret = orv::common::memcpy_s(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count);
    EXPECT_EQ(ret, c.expected);
    // A refused copy must leave all eight dots. A successful one replaces only the first count
    // characters, so count 3 gives "abc.....".
    std::string expected(8, '.');
    if (ret == EOK) {
        expected.replace(0, c.count, src, c.count);
    }
    EXPECT_EQ(std::string(dest, 8), expected);
}

// A destMax of zero is refused even when nothing is to be copied. The largest size_t, which is
// what a negative size turns into, is refused although 4 bytes would fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemcpySTest,
    testing::Values(CopyCase{"Fits", false, false, 8, 8, EOK}, CopyCase{"Partial", false, false, 8, 3, EOK},
                    CopyCase{"ZeroCount", false, false, 8, 0, EOK}, CopyCase{"Overrun", false, false, 8, 9, ERANGE},
                    CopyCase{"ZeroDestMax", false, false, 0, 0, ERANGE},
                    CopyCase{"NegativeSize", false, false, static_cast<size_t>(-1), 4, ERANGE},
                    CopyCase{"NullDest", true, false, 8, 4, EINVAL}, CopyCase{"NullSrc", false, true, 8, 4, EINVAL}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(MemcpyS, RefusesOverlap) {
    char buf[16] = "abcdefgh";
    // Source bytes 0 to 3 and destination bytes 2 to 5 share two bytes.
    EXPECT_EQ(orv::common::memcpy_s(buf + 2, 8, buf, 4), EINVAL);
    EXPECT_STREQ(buf, "abcdefgh");
}

TEST(MemsetS, FillsOnlyWithinDestination) {
    char buf[8];
    std::memset(buf, '.', sizeof(buf));
    // Nine bytes into eight must write nothing at all, rather than fill the eight that fit.
    EXPECT_EQ(orv::common::memset_s(buf, 8, 'x', 9), ERANGE);
    EXPECT_EQ(std::string(buf, 8), "........");
    EXPECT_EQ(orv::common::memset_s(nullptr, 8, 0, 1), EINVAL);
    EXPECT_EQ(orv::common::memset_s(buf, 8, 'x', 5), EOK);
    EXPECT_EQ(std::string(buf, 8), "xxxxx...");
}

}  // namespace
