/*
 * Checks the command parser from registration to the finished option map, mostly through tables of
 * cases. Registration and matching tests work on the shared parser instance in this process, so
 * they reset it around their own commands. Parse cases run in a child process with a wide
 * terminal, because messages are laid out for the terminal width. The child sends the resulting
 * option map back as text, next to its output and exit status. The builder is tested by itself,
 * without the parser.
 */
#include "cli/framework/orv_cli_parse.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/framework/orv_cli_cmd_builder.h"
#include "cli_child_process.h"

using orv::cli::framework::OrvCliCmdBuilder;
using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkResult;
using orv::test::RunInChild;

namespace {

// The two callbacks serve only as distinct addresses. The tests compare pointers to see which
// definition was kept and do not call them.
OrvCliSdkResult MarkFirst(const std::map<std::string, std::string>&) {
    return {0, "first"};
}
OrvCliSdkResult MarkSecond(const std::map<std::string, std::string>&) {
    return {0, "second"};
}

// Returns the builder rather than the finished definition, so a case can still chain options or a
// callback before Build.
OrvCliCmdBuilder Command(const std::string& command, const std::string& type) {
    OrvCliCmdBuilder builder;
    builder.SetCommand(command).SetType(type).SetDesc("d");
    return builder;
}

// Produces options o0, o1 and so on with long names long-o0, long-o1. No name repeats, so the
// number of options alone decides whether the definition is accepted.
OrvCliSdkCmdInfo WithOptions(const std::string& command, const std::string& type, int count) {
    OrvCliCmdBuilder builder = Command(command, type);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("o" + std::to_string(i));
    }
    for (const auto& name : names) {
        // The joined long name is a temporary that lasts only until AddParam returns.
        builder.AddParam(name.c_str(), ("long-" + name).c_str(), "help");
    }
    return builder.Build();
}

// Each command word is different, so no definition can be turned down as a duplicate and only the
// length of the list matters.
std::vector<OrvCliSdkCmdInfo> ManyCommands(int count) {
    std::vector<OrvCliSdkCmdInfo> infos;
    for (int i = 0; i < count; ++i) {
        infos.push_back(Command("c" + std::to_string(i), "t").Build());
    }
    return infos;
}

// Has to mirror ManyCommands: the same order, with command and type joined by an underscore, as in
// "c0_t".
std::vector<std::string> Keys(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back("c" + std::to_string(i) + "_t");
    }
    return keys;
}

struct RegistrationCase {
    std::string name;
    std::vector<OrvCliSdkCmdInfo> infos;
    std::vector<std::string> registeredKeys;  // in registration order
    // Compared in the order in which the parser's container is walked. No case expects more than
    // one key here, so that order does not matter yet.
    std::vector<std::string> keysWithOptions;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) {
    *os << c.name;
}

// The limits are tested on both sides: 20 definitions per call, 10 options per definition and 64
// characters per name. A list of 21 registers nothing, whereas one bad definition in a valid list
// drops only itself. A dropped definition does not reserve its key, so a later valid one with the
// same words still registers. Short names are compared only with short names, and long ones with
// long ones.
std::vector<RegistrationCase> RegistrationCases() {
    const std::string name64(64, 'n');
    const std::string name65(65, 'n');
    return {
        {"EmptyListRegistersNothing", {}, {}, {}},
        {"TwentyDefinitionsAllRegister", ManyCommands(20), Keys(20), {}},
        {"TwentyOneDefinitionsRegisterNone", ManyCommands(21), {}, {}},
        {"TenOptionsAccepted", {WithOptions("a", "b", 10)}, {"a_b"}, {"a_b"}},
        {"ElevenOptionsDropTheDefinition", {WithOptions("a", "b", 11)}, {}, {}},
        {"RepeatedShortNameDropsTheDefinition",
         {Command("a", "b").AddParam("x", "one", "").AddParam("x", "two", "").Build()},
         {},
         {}},
        {"RepeatedLongNameDropsTheDefinition",
         {Command("a", "b").AddParam("x", "same", "").AddParam("y", "same", "").Build()},
         {},
         {}},
        {"EmptyShortNameDropsTheDefinition", {Command("a", "b").AddParam("", "long", "").Build()}, {}, {}},
        {"LongNameOf65DropsTheDefinition", {Command("a", "b").AddParam("x", name65.c_str(), "").Build()}, {}, {}},
        {"NamesOf64Accepted",
         {Command("a", "b").AddParam(name64.c_str(), name64.c_str(), "").Build()},
         {"a_b"},
         {"a_b"}},
        {"ShortNameEqualToAnotherLongNameAccepted",
         {Command("a", "b").AddParam("x", "y", "").AddParam("y", "z", "").Build()},
         {"a_b"},
         {"a_b"}},
        {"EmptyCommandWordDropped", {Command("", "b").Build()}, {}, {}},
        {"TypeWordOf65Dropped", {Command("a", name65).Build()}, {}, {}},
        {"DefinitionWithoutOptionsHasNoOptionEntry", {Command("opt", "recover").Build()}, {"opt_recover"}, {}},
        {"SameCommandAndTypeKeepsTheFirst",
         {Command("a", "b").SetOrvCliSdkCmdFun(MarkFirst).Build(),
          Command("a", "b").SetOrvCliSdkCmdFun(MarkSecond).Build()},
         {"a_b"},
         {}},
        {"KeysJoinedByUnderscoreCollide", {Command("a_b", "c").Build(), Command("a", "b_c").Build()}, {"a_b_c"}, {}},
        {"DroppedDefinitionLeavesNoTrace",
         {Command("a", "b").AddParam("x", "one", "").AddParam("x", "two", "").Build(),
          Command("a", "b").AddParam("x", "one", "").Build()},
         {"a_b"},
         {"a_b"}},
        {"InvalidDefinitionDoesNotStopTheOthers",
         {Command("", "b").Build(), Command("a", "b").Build(), WithOptions("c", "d", 11), Command("e", "f").Build()},
         {"a_b", "e_f"},
         {}},
    };
}

// Commands live in the shared parser. Resetting before and after keeps them from leaking in from
// other tests or out to them.
class CliRegistrationTest : public testing::TestWithParam<RegistrationCase> {
protected:
    void SetUp() override { OrvCliParse::GetInstance().Reset(); }
    void TearDown() override { OrvCliParse::GetInstance().Reset(); }
};

TEST_P(CliRegistrationTest, RegistersOnlyValidDefinitions) {
    const RegistrationCase& c = GetParam();
    OrvCliParse::OrvCliRegisterSdkCmdInfo(c.infos);
    const OrvCliParse& parser = OrvCliParse::GetInstance();
    std::vector<std::string> registered;
    for (const auto& info : parser.GetSdkCmdInfo()) {
        // Rebuilds the key the way the parser joins it. "a_b" with "c" and "a" with "b_c" both
        // give "a_b_c", which is why the second of them is refused.
        registered.push_back(info.command + "_" + info.type);
    }
    EXPECT_EQ(registered, c.registeredKeys);
    // Equal sizes plus the presence of each expected key prove that there is no extra key.
    EXPECT_EQ(parser.GetFullCommand().size(), c.registeredKeys.size());
    for (const auto& key : c.registeredKeys) {
        EXPECT_EQ(parser.GetFullCommand().count(key), 1U) << key;
    }
    std::vector<std::string> withOptions;
    for (const auto& entry : parser.GetSdkCommandWithOptions()) {
        withOptions.push_back(entry.first);
    }
    EXPECT_EQ(withOptions, c.keysWithOptions);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliRegistrationTest, testing::ValuesIn(RegistrationCases()),
                         [](const testing::TestParamInfo<RegistrationCase>& info) { return info.param.name; });

// A plain test on the parameterized fixture, used for its Reset calls. It has no parameter, so
// GetParam must not be called here.
TEST_F(CliRegistrationTest, FirstOfTwoSameKeysKeepsItsCallbackAndOptions) {
    OrvCliParse::OrvCliRegisterSdkCmdInfo(
        {Command("a", "b").AddParam("x", "one", "").SetOrvCliSdkCmdFun(MarkFirst).Build(),
         Command("a", "b").AddParam("y", "two", "").SetOrvCliSdkCmdFun(MarkSecond).Build()});
    const OrvCliParse& parser = OrvCliParse::GetInstance();
    ASSERT_EQ(parser.GetSdkCmdInfo().size(), 1U);
    EXPECT_EQ(parser.GetSdkCmdInfo()[0].cmdFun, &MarkFirst);
    ASSERT_EQ(parser.GetSdkCommandWithOptions().at("a_b").size(), 1U);
    // The second definition's options must not be merged into the first or replace them: only
    // "one" is left under the shared key.
    EXPECT_EQ(parser.GetSdkCommandWithOptions().at("a_b")[0].longName, "one");
}

TEST(CliCmdBuilderTest, BuildCopiesEveryMemberAndKeepsTheBuilderState) {
    OrvCliCmdBuilder builder;
    // Building with nothing set is allowed and gives empty texts, no options and a null callback.
    OrvCliSdkCmdInfo empty = builder.Build();
    EXPECT_TRUE(empty.command.empty() && empty.type.empty() && empty.desc.empty() && empty.options.empty());
    EXPECT_EQ(empty.cmdFun, nullptr);

    builder.SetCommand("query").SetType("affinity").SetDesc("desc").SetOrvCliSdkCmdFun(MarkFirst);
    builder.AddParam("s", "scope", "first").AddParam("s", "scope", "again");
    OrvCliSdkCmdInfo first = builder.Build();
    // A second Build must return the same two options again, which shows that the first one did
    // not move the builder's contents out.
    OrvCliSdkCmdInfo second = builder.Build();
    EXPECT_EQ(first.command, "query");
    EXPECT_EQ(first.type, "affinity");
    EXPECT_EQ(first.desc, "desc");
    EXPECT_EQ(first.cmdFun, &MarkFirst);
    ASSERT_EQ(first.options.size(), 2U);  // the builder judges nothing
    EXPECT_EQ(first.options[1].desc, "again");
    EXPECT_EQ(second.options.size(), 2U);
}

// Parsing, run on a wide pseudo-terminal so that each message reads as one line.
struct ParseCase {
    std::string name;
    std::vector<std::string> words;  // after the program name
    // 0 covers a complete parse and also words that asked for help; 1 means that the words were
    // refused.
    uint32_t result;
    std::string out;
    std::map<std::string, std::string> options;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// The longest accepted value and one character more. The refusal message does not repeat the
// value, so it stays short.
const std::string VALUE_1024(1024, 'v');
const std::string VALUE_1025(1025, 'v');

// The expected options describe the map after the parse, even when it failed: pairs read before
// the error stay, so "-sp x --smt" leaves sched-policy set to x. Keys are long names whichever
// form was typed, and this is how a repeat across both forms is noticed. The word after an option
// is taken as its value even if it starts with a dash. Control characters in an echoed word appear
// as hex escapes, a line feed as \x0a, so the message stays on one line.
std::vector<ParseCase> ParseCases() {
    const std::string unrecognized = "ERROR: Unrecognized command. Please try '--help' for more info.\n";
    return {
        {"CommandWordAloneIsUnrecognized", {"start"}, 1, unrecognized, {}},
        {"UnknownTypeWordIsUnrecognized", {"start", "client"}, 1, unrecognized, {}},
        {"MatchIsCaseSensitive", {"Start", "server"}, 1, unrecognized, {}},
        {"CommandAndTypeAloneGiveAnEmptyMap", {"start", "server"}, 0, "", {}},
        {"ShortAndLongFormsFillTheLongKeys",
         {"start", "server", "-sp", "affinity", "--smt", "false"},
         0,
         "",
         {{"sched-policy", "affinity"}, {"smt", "false"}}},
        {"OptionWithoutValue", {"start", "server", "-smt"}, 1, "ERROR: Option '-smt' requires a value.\n", {}},
        {"LongOptionWithoutValueAfterAnotherOption",
         {"start", "server", "-sp", "x", "--smt"},
         1,
         "ERROR: Option '--smt' requires a value.\n",
         {{"sched-policy", "x"}}},
        {"DuplicateAcrossForms",
         {"start", "server", "-sp", "affinity", "--sched-policy", "affinity"},
         1,
         "ERROR: Duplicate option '--sched-policy'.\n",
         {{"sched-policy", "affinity"}}},
        {"DuplicateLongForm",
         {"start", "server", "--smt", "true", "--smt", "false"},
         1,
         "ERROR: Duplicate option '--smt'.\n",
         {{"smt", "true"}}},
        {"DuplicateShortForm",
         {"start", "server", "--smt", "true", "-smt", "false"},
         1,
         "ERROR: Duplicate option '-smt'.\n",
         {{"smt", "true"}}},
        {"WordWithoutDashIsInvalid",
         {"start", "server", "smt", "true"},
         1,
         "ERROR: The format of 'smt' is invalid.\n",
         {}},
        {"LoneDashIsInvalid", {"start", "server", "-", "true"}, 1, "ERROR: The format of '-' is invalid.\n", {}},
        {"LoneDoubleDashIsInvalid",
         {"start", "server", "--", "true"},
         1,
         "ERROR: The format of '--' is invalid.\n",
         {}},
        {"ShortNameInLongFormIsUnknown",
         {"start", "server", "--sp", "affinity"},
         1,
         "ERROR: Unknown option '--sp'.\n",
         {}},
        {"LongNameInShortFormIsUnknown",
         {"start", "server", "-sched-policy", "affinity"},
         1,
         "ERROR: Unknown option '-sched-policy'.\n",
         {}},
        {"TripleDashIsALongNameWithADash",
         {"start", "server", "---smt", "true"},
         1,
         "ERROR: Unknown option '---smt'.\n",
         {}},
        {"NoNameValueForm", {"start", "server", "--smt=true"}, 1, "ERROR: Unknown option '--smt=true'.\n", {}},
        {"UnknownOptionIsEchoedWithItsControlCharactersEscaped",
         {"start", "server", "--x\n[ERROR]forged\x1b[2J", "1"},
         1,
         "ERROR: Unknown option '--x\\x0a[ERROR]forged\\x1b[2J'.\n",
         {}},
        {"InvalidWordIsEchoedWithItsControlCharactersEscaped",
         {"start", "server", "smt\rtrue\x7f", "1"},
         1,
         "ERROR: The format of 'smt\\x0dtrue\\x7f' is invalid.\n",
         {}},
        {"ValueIsNeverReadAsAnOption", {"start", "server", "-sp", "-h"}, 0, "", {{"sched-policy", "-h"}}},
        {"EmptyOptionWord", {"start", "server", ""}, 1, "ERROR: Unexpected argument ''.\n", {}},
        {"EmptyValueIsStored", {"start", "server", "-sp", ""}, 0, "", {{"sched-policy", ""}}},
        {"ValueOf1024Accepted", {"start", "server", "-sp", VALUE_1024}, 0, "", {{"sched-policy", VALUE_1024}}},
        {"ValueOf1025Refused",
         {"start", "server", "-sp", VALUE_1025},
         1,
         "ERROR: The length of the option value has been exceeded 1024.\n",
         {}},
        {"OptionsAfterACommandWithoutOptions",
         {"opt", "recover", "-x", "1"},
         1,
         "ERROR: The command 'opt recover' does not support any long or short options.\n",
         {}},
        {"CommandWithoutOptionsAloneParses", {"opt", "recover"}, 0, "", {}},
        {"HintEndsTheParseWithoutAnError",
         {"start", "-h"},
         0,
         "INFO: Double click TAB or query '--help' for more info.\n",
         {}},
        {"HelpOfOneCommandEndsTheParseWithoutAnError",
         {"opt", "recover", "-h"},
         0,
         "INFO: The command does not exist or does not support parameters.Please try 'orvctl --help' for more "
         "info.\n",
         {}},
        {"HelpWordOutOfPlaceIsAnOptionWord",
         {"start", "server", "-sp", "x", "-h"},
         1,
         "ERROR: Unknown option '-h'.\n",
         {{"sched-policy", "x"}}},
    };
}

// "smt" is both the short and the long name, so -smt and --smt both work. "sp" and "sched-policy"
// differ, which lets the cases show that a name is accepted only with its own number of dashes.
// "opt recover" stands for commands without options.
void RegisterParseCommands() {
    OrvCliParse::OrvCliRegisterSdkCmdInfo({Command("start", "server")
                                               .AddParam("smt", "smt", "")
                                               .AddParam("sp", "sched-policy", "")
                                               .AddParam("ra", "range-affinity", "")
                                               .Build(),
                                           Command("opt", "recover").Build()});
}

class CliParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CliParseTest, ParsesWordsIntoTheOptionMap) {
    const ParseCase& c = GetParam();
    auto child = RunInChild(200, [&c]() {
        OrvCliParse& parser = OrvCliParse::GetInstance();
        // The parser has to be emptied before the commands are registered, or definitions and
        // options from earlier use could affect the result.
        parser.Reset();
        RegisterParseCommands();
        // The parser expects the program name in front, and the cases leave it out.
        std::vector<std::string> words{"orvd"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        uint32_t result = parser.SdkCliParse(words);
        std::string report;
        for (const auto& entry : parser.GetInputOptionMap()) {
            report += entry.first + "=" + entry.second + "\n";
        }
        // The map goes back on a channel of its own, so that it cannot be confused with messages
        // printed to the terminal. Two options arrive as "sched-policy=affinity" and "smt=false",
        // one per line.
        orv::test::ReportToParent(report);
        // An exit status carries only eight bits, which is enough for the results 0 and 1.
        return static_cast<int>(result);
    });
    // The exit status means something only if the child ended normally, so the test stops here
    // otherwise.
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(static_cast<uint32_t>(child.exitStatus), c.result);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, "");
    std::string expectedReport;
    // A std::map is walked in key order, and the child's report has to list its entries in that
    // same order to be equal.
    for (const auto& entry : c.options) {
        expectedReport += entry.first + "=" + entry.second + "\n";
    }
    EXPECT_EQ(child.report, expectedReport);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliParseTest, testing::ValuesIn(ParseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(CliParseMatchTest, MatchedDefinitionIsCopiedWithItsCallback) {
    OrvCliParse& parser = OrvCliParse::GetInstance();
    parser.Reset();
    // Both commands start with "query", so only the type word can tell them apart. The wanted one
    // is registered second, so taking the first with a matching command word would fail the test.
    OrvCliParse::OrvCliRegisterSdkCmdInfo(
        {Command("query", "affinity").AddParam("s", "scope", "").SetOrvCliSdkCmdFun(MarkFirst).Build(),
         Command("query", "other").SetOrvCliSdkCmdFun(MarkSecond).Build()});
    EXPECT_EQ(parser.GetSdkRegCmdInfo({"orvctl", "query", "other"}), 0U);
    // Taken as a copy, so the failed lookup and the Reset further down cannot change what is
    // checked.
    OrvCliSdkCmdInfo matched = parser.GetSdkCommandInfo();
    EXPECT_EQ(matched.type, "other");
    EXPECT_EQ(matched.cmdFun, &MarkSecond);
    EXPECT_EQ(parser.GetSdkRegCmdInfo({"orvctl", "query", "none"}), 1U);
    parser.Reset();
    // Reset must also clear the remembered match, not just the registered commands, or a later
    // caller could still reach the old callback.
    EXPECT_TRUE(parser.GetSdkCommandInfo().command.empty());
    EXPECT_EQ(parser.GetSdkCommandInfo().cmdFun, nullptr);
}

}  // namespace
