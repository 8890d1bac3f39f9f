/*
 * Checks the text form of a command request in both directions: a key, then name:value items,
 * joined by semicolons. One table feeds texts to DeSerialize and compares the returned status, key
 * and parameter map; a second feeds options to Serialize and compares the whole text. A final test
 * chains the two calls, so the writer's output must be something the reader accepts. The tables
 * also pin down the reader's tolerance: malformed items are dropped while the status stays 0.
 */
#include "common/cmd_serialize.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using orv::common::CmdOption;
using orv::common::CmdSerialize;

namespace {

using Params = std::map<std::string, std::string>;

struct ReadCase {
    const char* name;
    std::string text;
    int status;
    std::string cmd;
    Params params;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct. The suite has no name generator, so this is where a readable
// name comes from.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class DeSerializeTest : public testing::TestWithParam<ReadCase> {};

// The option starts out empty, so the failing case with status 1 also shows that no key or
// parameter was filled in.
TEST_P(DeSerializeTest, SplitsKeyAndParameters) {
    const ReadCase& c = GetParam();
    CmdOption opt;
    EXPECT_EQ(CmdSerialize::DeSerialize(c.text, opt), c.status);
    EXPECT_EQ(opt.cmd, c.cmd);
    EXPECT_EQ(opt.params, c.params);
}

// An item is stored when it splits into exactly two parts at its colons, and a separator at the
// very end adds no part. So "scope:" is one part and skipped, "scope:a:" is two and stored as "a",
// "scope::" is two with an empty value, and "scope:a:b" is three and skipped.
INSTANTIATE_TEST_SUITE_P(
    Reader, DeSerializeTest,
    testing::Values(
        ReadCase{"EmptyTextHoldsNoItem", "", 1, "", {}}, ReadCase{"KeyAlone", "queryaffinity", 0, "queryaffinity", {}},
        ReadCase{"KeyAndOneParameter", "queryaffinity;scope:all", 0, "queryaffinity", {{"scope", "all"}}},
        ReadCase{"ParametersInAnyOrder",
                 "setconfig;sched-policy:affinity;a:1",
                 0,
                 "setconfig",
                 {{"a", "1"}, {"sched-policy", "affinity"}}},
        ReadCase{"LoneSemicolonGivesEmptyKey", ";", 0, "", {}},
        ReadCase{"LeadingSemicolonGivesEmptyKey", ";scope:all", 0, "", {{"scope", "all"}}},
        ReadCase{"TrailingSemicolonAddsNoItem", "queryaffinity;scope:all;", 0, "queryaffinity", {{"scope", "all"}}},
        ReadCase{"AdjacentSemicolonsGiveSkippedEmptyItem", "opt;;scope:vm1", 0, "opt", {{"scope", "vm1"}}},
        ReadCase{"ItemWithoutColonSkipped", "opt;scope", 0, "opt", {}},
        ReadCase{"OnlyColonLastGivesOnePartSkipped", "opt;scope:", 0, "opt", {}},
        ReadCase{"SecondColonLastIsStored", "opt;scope:a:", 0, "opt", {{"scope", "a"}}},
        ReadCase{"TwoColonsLastEmptyValueStored", "opt;scope::", 0, "opt", {{"scope", ""}}},
        ReadCase{"TextAfterSecondColonSkipped", "opt;scope:a:b", 0, "opt", {}},
        ReadCase{"LeadingColonStoresEmptyName", "opt;:vm1", 0, "opt", {{"", "vm1"}}},
        ReadCase{"ValueCutAtSemicolon", "opt;scope:vm;1", 0, "opt", {{"scope", "vm"}}},
        ReadCase{"RepeatedNameKeepsLastValue", "opt;scope:a;scope:b", 0, "opt", {{"scope", "b"}}},
        ReadCase{"BlanksAreKept", " opt ; scope : a ", 0, " opt ", {{" scope ", " a "}}}));

struct WriteCase {
    const char* name;
    CmdOption opt;
    std::string text;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class SerializeTest : public testing::TestWithParam<WriteCase> {};

// The target string is filled beforehand, so the comparison fails if Serialize appends instead of
// replacing.
TEST_P(SerializeTest, WritesKeyThenParametersInNameOrder) {
    const WriteCase& c = GetParam();
    std::string out = "left over";
    EXPECT_EQ(CmdSerialize::Serialize(c.opt, out), 0);
    EXPECT_EQ(out, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, SerializeTest,
    testing::Values(WriteCase{"KeyAloneWithoutParameters", {"queryaffinity", {}}, "queryaffinity"},
                    WriteCase{"OneParameter", {"queryaffinity", {{"scope", "all"}}}, "queryaffinity;scope:all"},
                    WriteCase{"ParametersSortedByName",
                              {"setconfig", {{"sched-policy", "affinity"}, {"help", "x"}}},
                              "setconfig;help:x;sched-policy:affinity"},
                    WriteCase{"EmptyKeyAndValue", {"", {{"scope", ""}}}, ";scope:"}));

// Dashes and commas inside values survive the trip because they are no separators. A value with a
// semicolon would not: the reader table shows "vm;1" coming back as "vm".
TEST(CmdSerializeTest, WrittenRequestReadsBackUnchanged) {
    const CmdOption sent{"optreassign", {{"scope", "0c5a7e1e-4f4b-4e2b-9c52-8f0f6b7d3a11"}, {"x-y", "1-2,5"}}};
    std::string text;
    CmdSerialize::Serialize(sent, text);
    CmdOption read;
    ASSERT_EQ(CmdSerialize::DeSerialize(text, read), 0);
    EXPECT_EQ(read.cmd, sent.cmd);
    EXPECT_EQ(read.params, sent.params);
}

}  // namespace
