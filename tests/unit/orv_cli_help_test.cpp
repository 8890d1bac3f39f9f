/*
 * Checks how help text is laid out and which help a list of words leads to. The wrapping rules are
 * tested directly on WrapWords. Everything that depends on the terminal width runs in a child
 * process given a number of columns, and its output and exit status are compared afterwards.
 * Inside the child the shared parser is reset first, then filled with commands, then asked for
 * help. The option list has two layouts: two columns at 79 columns and more, and a stacked form at
 * the narrower widths tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/framework/orv_cli_cmd_builder.h"
#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_word_wrap.h"
#include "cli_child_process.h"
#include "orvd/arg_parse/server_cmd_reg.h"

using orv::cli::framework::OrvCliCmdBuilder;
using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkOptionsInfo;
using orv::test::NO_TERMINAL;
using orv::test::RunInChild;
using orv::test::SplitLines;

namespace {

// The sum of the name part: 4 blanks, a dash, 4 characters of short name, ",--", 32 characters of
// long name and 2 blanks make 4+1+4+3+32+2 = 46.
constexpr size_t DESC_COLUMN = 46;
const std::string CONTINUATION(DESC_COLUMN, ' ');

// WrapWords hands over its output in pieces of pointer and length. They are joined here, so the
// cases do not depend on where one piece ends.
std::string Wrap(const std::string& text, size_t width) {
    std::string out;
    auto sink = [&out](const char* piece, size_t length) { out.append(piece, length); };
    orv::cli::framework::WrapWords(text.data(), text.size(), width, sink);
    return out;
}

struct WrapCase {
    std::string name;
    std::string text;
    size_t width;
    std::string expected;
};

// GoogleTest finds this function through the argument's type and prints the case name in failure
// messages instead of the raw members.
void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << c.name;
}

class CliWordWrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(CliWordWrapTest, LaysOutWordsAtTheWidth) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(Wrap(c.text, c.width), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliWordWrapTest,
    testing::Values(WrapCase{"RepeatedBlanksCollapse", "a  b", 80, "a b\n"},
                    WrapCase{"LeadingBlanksVanish", "  Usage: ", 80, "Usage:\n"},
                    WrapCase{"TrailingLineFeedChangesNothing", "a b\n", 80, "a b\n"},
                    WrapCase{"TwoLineFeedsAloneAreTwoEmptyLines", "\n\n", 80, "\n\n"},
                    WrapCase{"EmptyTextPrintsNothing", "", 80, ""},
                    WrapCase{"TabPadsToFourThenTheSeparatingBlank", "x\ty", 80, "x    y\n"},
                    WrapCase{"TabOnAnEmptyLineGivesFiveBlanksBeforeTheWord", "\tword", 80, "     word\n"},
                    WrapCase{"LineFeedInsideTextEndsTheLine", "a\nb", 80, "a\nb\n"},
                    WrapCase{"WordThatFitsExactlyStays", "aaa bbb", 7, "aaa bbb\n"},
                    WrapCase{"WordOneColumnTooLongMovesOn", "aaa bbb", 6, "aaa\nbbb\n"},
                    WrapCase{"WordLongerThanTheWidthStandsWhole", "ab abcdefghij cd", 5, "ab\nabcdefghij\ncd\n"},
                    WrapCase{"WidthZeroPutsEveryWordOnItsOwnLine", "ERROR: Timeout 30s.\n", 0,
                             "ERROR:\nTimeout\n30s.\n"},
                    WrapCase{"CarriageReturnBelongsToTheWord", "a\rb c", 80, "a\rb c\n"},
                    WrapCase{"OnlyBlankTabAndLineFeedSeparate", "a\vb", 80, "a\vb\n"}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST(CliWordWrapTerminalTest, PrintWithWordWrapReadsTheTerminalWidth) {
    auto child = RunInChild(20, []() {
        OrvCliParse::PrintWithWordWrap("one two three four five six");
        return 0;
    });
    // "one two three four" takes 18 of the 20 columns, and " five" would bring it to 23.
    EXPECT_EQ(child.out, "one two three four\nfive six\n");
    EXPECT_EQ(child.err, "");
}

TEST(CliWordWrapTerminalTest, NoTerminalPrintsWordPerLineAndTheSizeError) {
    auto child = RunInChild(NO_TERMINAL, []() {
        OrvCliParse::PrintWithWordWrap("INFO: Double click TAB");
        OrvCliParse::PrintWithWordWrap("again");
        return 0;
    });
    EXPECT_EQ(child.out, "INFO:\nDouble\nclick\nTAB\nagain\n");
    // The message appears twice because the size is queried again on each call. The text is still
    // printed, as if the width were 0.
    EXPECT_EQ(child.err, "ERROR: Failed to get terminal size.\nERROR: Failed to get terminal size.\n");
}

TEST(CliWordWrapTerminalTest, ZeroColumnTerminalBehavesLikeWidthZero) {
    auto child = RunInChild(0, []() {
        OrvCliParse::PrintWithWordWrap("a b");
        return 0;
    });
    EXPECT_EQ(child.out, "a\nb\n");
    // Here the size query succeeds and reports 0 columns, so the words break the same way but no
    // error is printed.
    EXPECT_EQ(child.err, "");
}

// The daemon's own command definition, printed by the one-command help.
std::string DaemonCommandHelp(int columns, std::string* err = nullptr) {
    auto child = RunInChild(columns, []() {
        // Reset comes first so that the daemon's command is the only one registered when help is
        // printed.
        OrvCliParse::GetInstance().Reset();
        orv::cli::reg::RegisterServerModuleSDK();
        OrvCliParse::GetInstance().PrtHelp({"orvd", "start", "server", "-h"});
        // The caller cannot see the child's parser, so the exit status carries the answer: 0 means
        // that help counts as printed.
        return OrvCliParse::GetInstance().IsHelpPrinted() ? 0 : 1;
    });
    EXPECT_EQ(child.exitStatus, 0);
    if (err != nullptr) {
        *err = child.err;
    }
    return child.out;
}

// Splits at any whitespace. Comparing word lists ignores where lines were broken but still catches
// a word that was lost, cut or doubled.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Text as long as the field or longer comes back unchanged. Without that test the unsigned
// subtraction would wrap around to a huge count.
std::string Padded(const std::string& text, size_t field) {
    return text.size() >= field ? text : text + std::string(field - text.size(), ' ');
}

class CliTwoColumnHelpTest : public testing::TestWithParam<int> {};

// Every option: its name line with the description from column 46, continuation
// lines of 46 blanks, nothing wider than the terminal, no word lost or cut.
TEST_P(CliTwoColumnHelpTest, DescriptionsStartAtColumn46AndContinueAfter46Blanks) {
    const size_t width = static_cast<size_t>(GetParam());
    std::vector<std::string> lines = SplitLines(DaemonCommandHelp(GetParam()));
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "OPTIONS:");
    EXPECT_EQ(lines.back(), "");
    std::vector<OrvCliSdkOptionsInfo> options = orv::cli::reg::SetServerConfig().options;
    size_t at = 1;
    for (const auto& option : options) {
        ASSERT_LT(at, lines.size());
        const std::string prefix = "    -" + Padded(option.shortName, 4) + ",--" + Padded(option.longName, 32) + "  ";
        ASSERT_EQ(lines[at].substr(0, DESC_COLUMN), prefix) << option.longName;
        std::string description = lines[at].substr(DESC_COLUMN);
        // A name line has a dash at column 4 and the closing line is empty, so neither begins with
        // 46 blanks and the loop stops at the next option or at the end.
        for (++at; at < lines.size() && lines[at].compare(0, DESC_COLUMN, CONTINUATION) == 0; ++at) {
            EXPECT_NE(lines[at][DESC_COLUMN], ' ') << "continuation of " << option.longName;
            description += " " + lines[at].substr(DESC_COLUMN);
        }
        EXPECT_EQ(Words(description), Words(option.desc)) << option.longName;
    }
    EXPECT_EQ(at + 1, lines.size());  // only the closing empty line is left
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), width) << line;
    }
}

// At 83, 91, 123 and 133 columns a description piece ends exactly at the edge.
INSTANTIATE_TEST_SUITE_P(Widths, CliTwoColumnHelpTest, testing::Values(80, 79, 120, 83, 91, 123, 133));

TEST(CliHelpLayoutTest, SchedPolicyAt80ColumnsFillsTheFirstLineExactly) {
    std::vector<std::string> lines = SplitLines(DaemonCommandHelp(80));
    ASSERT_GE(lines.size(), 6U);
    EXPECT_EQ(lines[1], "    -smt ,--smt                               CPU Allocation Granularity: A ");
    // At 80 columns 34 are left for the description, and "Scheduling Policy Configuration: A" is
    // exactly 34 long. The blank after "A" is therefore dropped, while the shorter -smt line above
    // keeps its blank.
    const std::string spLine = "    -sp  ,--sched-policy                      Scheduling Policy Configuration: A";
    auto sp = std::find(lines.begin(), lines.end(), spLine);
    ASSERT_NE(sp, lines.end());
    EXPECT_EQ(sp->size(), 80U);
    EXPECT_EQ(*(sp + 1), CONTINUATION + "parameter specifying VCPU thread ");
}

TEST(CliHelpLayoutTest, SchedPolicyAt79ColumnsBreaksBeforeTheWordThatDoesNotFit) {
    std::vector<std::string> lines = SplitLines(DaemonCommandHelp(79));
    // One column less leaves 33, which the text up to and including the blank after the colon
    // fills. "A" would be the 34th character and moves to the next line.
    const std::string spLine = "    -sp  ,--sched-policy                      Scheduling Policy Configuration: ";
    auto sp = std::find(lines.begin(), lines.end(), spLine);
    ASSERT_NE(sp, lines.end());
    EXPECT_EQ((sp + 1)->substr(0, DESC_COLUMN + 2), CONTINUATION + "A ");
}

class CliStackedHelpTest : public testing::TestWithParam<int> {};

TEST_P(CliStackedHelpTest, NarrowTerminalStacksNameLineEmptyLineAndWrappedDescription) {
    const size_t width = static_cast<size_t>(GetParam());
    std::vector<std::string> lines = SplitLines(DaemonCommandHelp(GetParam()));
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "OPTIONS:");
    // One entry for each option, in the order of SetServerConfig, so a new daemon option needs its
    // name line here at the same position. "sp" is followed by a single blank in this layout,
    // whereas the two-column one pads it to four characters.
    const std::vector<std::string> names{"     -smt ,--smt", "     -sp ,--sched-policy",
                                         "     -daut,--dynamic-util-thresh", "     -scs ,--skip-cpuset",
                                         "     -ra ,--range-affinity"};
    std::vector<OrvCliSdkOptionsInfo> options = orv::cli::reg::SetServerConfig().options;
    size_t at = 1;
    for (size_t i = 0; i < options.size(); ++i) {
        ASSERT_LT(at + 2, lines.size());
        EXPECT_EQ(lines[at], names[i]);
        EXPECT_EQ(lines[at + 1], "");
        // The description starts with five blanks and then its own first letter, six characters in
        // all.
        ASSERT_EQ(lines[at + 2].substr(0, 6), "     " + options[i].desc.substr(0, 1));
        std::string description;
        // The description runs from the third line of the entry to the next empty line, so it must
        // not contain an empty line itself.
        for (at += 2; at < lines.size() && !lines[at].empty(); ++at) {
            description += " " + lines[at];
        }
        EXPECT_EQ(Words(description), Words(options[i].desc));
        ++at;  // the empty line after the description
    }
    ASSERT_EQ(at + 1, lines.size());
    EXPECT_EQ(lines[at], "");
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), width) << line;
    }
}

// 78 is the widest stacked case and 79 is covered by the two-column tests, so the pair pins the
// width at which the layout changes.
INSTANTIATE_TEST_SUITE_P(Widths, CliStackedHelpTest, testing::Values(78, 60));

TEST(CliHelpLayoutTest, NonTerminalHelpPrintsOnlyTheErrorNumber) {
    std::string err;
    // Unlike PrintWithWordWrap, which carries on with width 0, the option help prints nothing to
    // standard output without a terminal size. The helper's exit status check shows that help
    // still counts as printed.
    EXPECT_EQ(DaemonCommandHelp(NO_TERMINAL, &err), "");
    EXPECT_EQ(err, "ERROR: Failed to get terminal size., ErrorCode=25\n");
}

TEST(CliHelpLayoutTest, OptionLineCutterCutsAWordLongerThanThePiece) {
    const std::string word(100, 'x');
    auto child = RunInChild(80, [&word]() {
        OrvCliParse::GetInstance().Reset();
        OrvCliParse::OrvCliRegisterSdkCmdInfo(
            {OrvCliCmdBuilder().SetCommand("a").SetType("b").AddParam("l", "long", word.c_str()).Build()});
        OrvCliParse::GetInstance().PrtHelp({"prog", "a", "b", "-h"});
        return 0;
    });
    // The word does not fit beside the name, so the first line holds only the prefix. It is then
    // cut into pieces of 80-46 = 34 columns: 34+34+32 = 100.
    const std::string prefix = "    -l   ,--long" + std::string(28, ' ') + "  ";
    EXPECT_EQ(child.out, "OPTIONS:\n" + prefix + "\n" + CONTINUATION + std::string(34, 'x') + "\n" + CONTINUATION +
                             std::string(34, 'x') + "\n" + CONTINUATION + std::string(32, 'x') + "\n\n");
}

struct HelpCase {
    std::string name;
    std::vector<std::string> words;
    bool helpPrinted;
    std::string out;
};

void PrintTo(const HelpCase& c, std::ostream* os) {
    *os << c.name;
}

OrvCliSdkCmdInfo QueryAffinity() {
    return OrvCliCmdBuilder().SetCommand("query").SetType("affinity").AddParam("s", "scope", "Scope.").Build();
}

OrvCliSdkCmdInfo OptRecover() {
    return OrvCliCmdBuilder().SetCommand("opt").SetType("recover").Build();
}

const std::string SCOPE_LINE = "    -s   ,--scope" + std::string(27, ' ') + "  Scope.\n";
// Commands come in registration order, each closed by an empty line. A command without options
// gets a sentence in place of an option list.
const std::string FULL_HELP = "Usage: query affinity[OPTIONS]\nOPTIONS:\n" + SCOPE_LINE +
                              "\nUsage: opt recover[OPTIONS]\nOPTIONS:\n     The command does not support any option "
                              "arguments.\n\n";

class CliPrtHelpTest : public testing::TestWithParam<HelpCase> {};

TEST_P(CliPrtHelpTest, DecidesWhichHelpFromTheWords) {
    const HelpCase& c = GetParam();
    // The longest message expected here has 105 characters, so 120 columns keep it on one line.
    auto child = RunInChild(120, [&c]() {
        OrvCliParse::GetInstance().Reset();
        OrvCliParse::OrvCliRegisterSdkCmdInfo({QueryAffinity(), OptRecover()});
        OrvCliParse::GetInstance().PrtHelp(c.words);
        // The meaning is the reverse of DaemonCommandHelp: exit status 1 says that help was
        // printed.
        return OrvCliParse::GetInstance().IsHelpPrinted() ? 1 : 0;
    });
    EXPECT_EQ(child.exitStatus, c.helpPrinted ? 1 : 0);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, "");
}

// In these cases a help word counts only when it is the last word and stands second, third or
// fourth. After "-s" it is that option's value, and with another word behind it nothing is
// printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPrtHelpTest,
    testing::Values(
        HelpCase{"NoWordsAtAll", {}, true, FULL_HELP}, HelpCase{"ProgramNameAlone", {"orvctl"}, true, FULL_HELP},
        HelpCase{"ShortHelpWord", {"orvctl", "-h"}, true, FULL_HELP},
        HelpCase{"LongHelpWord", {"orvctl", "--help"}, true, FULL_HELP},
        HelpCase{"CommandWordThenHelpGivesTheHint",
                 {"orvctl", "query", "-h"},
                 true,
                 "INFO: Double click TAB or query '--help' for more info.\n"},
        HelpCase{"CommandAndTypeThenHelp",
                 {"orvctl", "query", "affinity", "--help"},
                 true,
                 "OPTIONS:\n" + SCOPE_LINE + "\n"},
        HelpCase{"CommandWithoutOptionsThenHelp",
                 {"orvctl", "opt", "recover", "-h"},
                 true,
                 "INFO: The command does not exist or does not support parameters.Please try 'orvctl --help' for "
                 "more info.\n"},
        HelpCase{"UnknownCommandThenHelp",
                 {"orvctl", "no", "such", "-h"},
                 true,
                 "INFO: The command does not exist or does not support parameters.Please try 'orvctl --help' for "
                 "more info.\n"},
        HelpCase{"HelpAsAValueIsNoHelp", {"orvctl", "query", "affinity", "-s", "-h"}, false, ""},
        HelpCase{"HelpAfterOtherWordIsNoHelp", {"orvctl", "-h", "x"}, false, ""},
        HelpCase{"OtherSecondWordIsNoHelp", {"orvctl", "query"}, false, ""}),
    [](const testing::TestParamInfo<HelpCase>& info) { return info.param.name; });

TEST(CliHelpLayoutTest, NoRegisteredCommandGivesTheSingleInfoLine) {
    auto child = RunInChild(80, []() {
        // Reset without a registration leaves the parser empty, which is what this message depends
        // on.
        OrvCliParse::GetInstance().Reset();
        OrvCliParse::GetInstance().PrtHelp({"orvctl"});
        return 0;
    });
    EXPECT_EQ(child.out, "INFO: No commands have been registered yet.\n");
}

}  // namespace
