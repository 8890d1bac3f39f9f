/*
 * Runs the handler of the start server command on maps of options and checks what it leaves
 * behind: the static Args fields, the text on stdout and stderr, and the returned message. Each
 * table case states the full settings expected afterwards, so an option that spills into another
 * field is caught. Since Args outlives a test, the settings must be put back around the runs.
 * Separate tests cover how control characters are shown and how the command is registered with the
 * parser singleton.
 */
#include "orvd/arg_parse/server_cmd_reg.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/framework/orv_cli_parse.h"
#include "orvd/arg_parse/orvd_arg_parse.h"

using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkResult;
using orv::cli::reg::CliSetServerConfFunc;
using orv::sched::Args;

namespace {

// These values must stay equal to DEFAULTS, against which the cases measure what changed.
void ResetArgs() {
    Args::smt = true;
    Args::schedPolicy = "affinity";
    Args::dynamicAffinityUtilThresh = 85;
    Args::skippedCPUSet = "";
    Args::rangeAffinity = true;
}

struct Settings {
    bool smt;
    std::string schedPolicy;
    uint16_t thresh;
    std::string skipped;
    bool rangeAffinity;
};

// The printed order is not the order of the fields: Range Affinity comes before Skipped CPU Set.
// An empty set still leaves the blank after its colon.
std::string ConfigLines(const Settings& s) {
    auto text = [](bool b) { return std::string(b ? "true" : "false"); };
    return "SMT: " + text(s.smt) + "\nSchedule Policy: " + s.schedPolicy +
           "\nDynamic Affinity Util Threshold: " + std::to_string(s.thresh) +
           "\nRange Affinity: " + text(s.rangeAffinity) + "\nSkipped CPU Set: " + s.skipped + "\n";
}

const Settings DEFAULTS{true, "affinity", 85, "", true};

struct ConfCase {
    std::string name;
    // A std::map sorts by key, so the order in which a case lists its options never reaches the
    // handler.
    std::map<std::string, std::string> options;
    Settings after;
    bool printsConfig;  // the five lines appear only after a threshold that was accepted or absent
    std::string err;
    std::string message;
};

// Lets GoogleTest name the case in a failure message instead of dumping the bytes of the struct.
void PrintTo(const ConfCase& c, std::ostream* os) {
    *os << c.name;
}

// Works on a copy, so DEFAULTS stays as it is. The plain function pointer takes only lambdas that
// capture nothing.
Settings With(Settings s, void (*change)(Settings&)) {
    change(s);
    return s;
}

// For the flags, "true" and "1" give true, while "TRUE" and "yes" quietly give false. The
// threshold is read as a decimal number after blanks and an optional sign, up to the first other
// character: "42abc" stores 42, "010" stores 10 and "0x10" stores 0. Then comes the range 0-100,
// whose ends are both allowed. Text without a number and a number too large to read have messages
// of their own; 2^64 and 2^64 + 1 are listed because a parser that wraps would take them for 0 and
// 1 and accept them.
std::vector<ConfCase> ConfCases() {
    const std::string ok = "Success to set config";
    const std::string failed = "Failed to execute command";
    return {
        {"NoOptionsKeepsAndPrintsTheDefaults", {}, DEFAULTS, true, "", ok},
        {"SmtUpperCaseTrueIsFalse",
         {{"smt", "TRUE"}},
         With(DEFAULTS, [](Settings& s) { s.smt = false; }),
         true,
         "",
         ok},
        {"SmtYesIsFalse", {{"smt", "yes"}}, With(DEFAULTS, [](Settings& s) { s.smt = false; }), true, "", ok},
        {"SmtOneIsTrue", {{"smt", "1"}}, DEFAULTS, true, "", ok},
        {"SmtTrueIsTrue", {{"smt", "true"}}, DEFAULTS, true, "", ok},
        {"RangeAffinityZeroIsFalse",
         {{"range-affinity", "0"}},
         With(DEFAULTS, [](Settings& s) { s.rangeAffinity = false; }),
         true,
         "",
         ok},
        {"PolicyStoredUnchecked",
         {{"sched-policy", "foo"}},
         With(DEFAULTS, [](Settings& s) { s.schedPolicy = "foo"; }),
         true,
         "",
         ok},
        {"SkipCpusetStoredUnchecked",
         {{"skip-cpuset", "0-1,6-8"}},
         With(DEFAULTS, [](Settings& s) { s.skipped = "0-1,6-8"; }),
         true,
         "",
         ok},
        {"ThresholdHundredStored",
         {{"dynamic-util-thresh", "100"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 100; }),
         true,
         "",
         ok},
        {"ThresholdZeroStored",
         {{"dynamic-util-thresh", "0"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 0; }),
         true,
         "",
         ok},
        {"ThresholdDigitsThenLettersStoresTheDigits",
         {{"dynamic-util-thresh", "42abc"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 42; }),
         true,
         "",
         ok},
        {"ThresholdWithLeadingZeroIsDecimalNotOctal",
         {{"dynamic-util-thresh", "010"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 10; }),
         true,
         "",
         ok},
        {"ThresholdInHexadecimalReadsOnlyTheZero",
         {{"dynamic-util-thresh", "0x10"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 0; }),
         true,
         "",
         ok},
        {"ThresholdWithPlusSignStored",
         {{"dynamic-util-thresh", "+7"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 7; }),
         true,
         "",
         ok},
        {"ThresholdWithLeadingBlanksStored",
         {{"dynamic-util-thresh", "  9"}},
         With(DEFAULTS, [](Settings& s) { s.thresh = 9; }),
         true,
         "",
         ok},
        {"ThresholdAboveRange",
         {{"dynamic-util-thresh", "101"}},
         DEFAULTS,
         false,
         "Invalid value for dynamicAffinityUtilThresh: 101. Expected range: 0-100.\n",
         failed},
        {"ThresholdBelowRange",
         {{"dynamic-util-thresh", "-1"}},
         DEFAULTS,
         false,
         "Invalid value for dynamicAffinityUtilThresh: -1. Expected range: 0-100.\n",
         failed},
        {"ThresholdWithoutDigits",
         {{"dynamic-util-thresh", "abc"}},
         DEFAULTS,
         false,
         "Invalid argument for dynamicAffinityUtilThresh: abc\n",
         failed},
        {"ThresholdEmpty",
         {{"dynamic-util-thresh", ""}},
         DEFAULTS,
         false,
         "Invalid argument for dynamicAffinityUtilThresh: \n",
         failed},
        {"ThresholdBeyondInt32",
         {{"dynamic-util-thresh", "9999999999"}},
         DEFAULTS,
         false,
         "Value out of range for dynamicAffinityUtilThresh: 9999999999\n",
         failed},
        {"ThresholdTwoToThe64",
         {{"dynamic-util-thresh", "18446744073709551616"}},
         DEFAULTS,
         false,
         "Value out of range for dynamicAffinityUtilThresh: 18446744073709551616\n",
         failed},
        {"ThresholdTwoToThe64PlusOne",
         {{"dynamic-util-thresh", "18446744073709551617"}},
         DEFAULTS,
         false,
         "Value out of range for dynamicAffinityUtilThresh: 18446744073709551617\n",
         failed},
        {"BadThresholdKeepsEarlierOptionsAndDropsLaterOnes",
         {{"smt", "false"},
          {"sched-policy", "dynamicAffinity"},
          {"dynamic-util-thresh", "500"},
          {"skip-cpuset", "3"},
          {"range-affinity", "false"}},
         With(DEFAULTS,
              [](Settings& s) {
                  // The threshold 500 stops the handler halfway: smt and sched-policy are already
                  // stored, skip-cpuset and range-affinity are not reached. In key order
                  // dynamic-util-thresh would come first and nothing would be stored, so this case
                  // also pins the handler to its own fixed order of options.
                  s.smt = false;
                  s.schedPolicy = "dynamicAffinity";
              }),
         false,
         "Invalid value for dynamicAffinityUtilThresh: 500. Expected range: 0-100.\n",
         failed},
        {"AllOptionsStored",
         {{"smt", "false"},
          {"sched-policy", "dynamicAffinity"},
          {"dynamic-util-thresh", "60"},
          {"skip-cpuset", "0-1"},
          {"range-affinity", "false"}},
         Settings{false, "dynamicAffinity", 60, "0-1", false},
         true,
         "",
         ok},
    };
}

class CliSetServerConfTest : public testing::TestWithParam<ConfCase> {
protected:
    // Args is shared by the whole process, so it is reset before a case and again after it, for
    // the tests that follow.
    void SetUp() override { ResetArgs(); }
    void TearDown() override { ResetArgs(); }
};

TEST_P(CliSetServerConfTest, StoresGivenOptionsAndPrintsTheConfigInForce) {
    const ConfCase& c = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    OrvCliSdkResult result = CliSetServerConfFunc(c.options);
    // Both captures end before the first check, as a failure text written to stdout would
    // otherwise be swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.displayType, 0);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(out, c.printsConfig ? ConfigLines(c.after) : "");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(Args::smt, c.after.smt);
    EXPECT_EQ(Args::schedPolicy, c.after.schedPolicy);
    EXPECT_EQ(Args::dynamicAffinityUtilThresh, c.after.thresh);
    EXPECT_EQ(Args::skippedCPUSet, c.after.skipped);
    EXPECT_EQ(Args::rangeAffinity, c.after.rangeAffinity);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliSetServerConfTest, testing::ValuesIn(ConfCases()),
                         [](const testing::TestParamInfo<ConfCase>& info) { return info.param.name; });

// Values are stored as given, but a line feed or a terminal escape in one reaches the
// terminal only escaped.
TEST(CliSetServerConfEchoTest, ControlCharactersOfValuesAreShownEscaped) {
    struct EchoCase {
        const char* name;
        std::map<std::string, std::string> options;
        std::string out;
        std::string err;
    };
    // Shown raw, "x\nSMT: false" would add a second SMT line, and ESC [2J would clear the screen.
    // The expected texts hold a backslash, an x and two hex digits in place of the control byte.
    // The last case has too many digits for int32, so it reports the range although a control
    // character follows them.
    const std::vector<EchoCase> cases{
        {"ConfigLines",
         {{"sched-policy", "x\nSMT: false"}, {"skip-cpuset", "1\x1b[2J"}},
         ConfigLines(Settings{true, "x\\x0aSMT: false", 85, "1\\x1b[2J", true}),
         ""},
        {"ThresholdWithoutDigits",
         {{"dynamic-util-thresh", "a\rb"}},
         "",
         "Invalid argument for dynamicAffinityUtilThresh: a\\x0db\n"},
        {"ThresholdBeyondInt32",
         {{"dynamic-util-thresh", "99999999999\x07"}},
         "",
         "Value out of range for dynamicAffinityUtilThresh: 99999999999\\x07\n"},
    };
    for (const EchoCase& c : cases) {
        // The first case changes Args and there is no fixture here to undo it.
        ResetArgs();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        CliSetServerConfFunc(c.options);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    }
    EXPECT_EQ(Args::dynamicAffinityUtilThresh, 85);
    ResetArgs();
}

TEST(CliServerCommandTest, RegistersStartServerWithItsFiveOptions) {
    // The parser is a singleton, so commands registered elsewhere in the process are dropped
    // first; otherwise the count of one below would not hold.
    OrvCliParse::GetInstance().Reset();
    orv::cli::reg::RegisterServerModuleSDK();
    const auto& infos = OrvCliParse::GetInstance().GetSdkCmdInfo();
    // Must be an ASSERT, since infos[0] on an empty list would be undefined.
    ASSERT_EQ(infos.size(), 1U);
    const OrvCliSdkCmdInfo& info = infos[0];
    EXPECT_EQ(info.command, "start");
    EXPECT_EQ(info.type, "server");
    EXPECT_EQ(info.desc, "start server port with config.");
    EXPECT_EQ(info.cmdFun, &CliSetServerConfFunc);
    std::vector<std::pair<std::string, std::string>> names;
    // The key joins command and type with an underscore.
    for (const auto& option : OrvCliParse::GetInstance().GetSdkCommandWithOptions().at("start_server")) {
        names.emplace_back(option.shortName, option.longName);
    }
    // Vectors compare in order, so the order of registration is fixed too; options[3] below relies
    // on it to mean skip-cpuset.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"smt", "smt"},
                                                                       {"sp", "sched-policy"},
                                                                       {"daut", "dynamic-util-thresh"},
                                                                       {"scs", "skip-cpuset"},
                                                                       {"ra", "range-affinity"}}));
    EXPECT_EQ(info.options[3].desc,
              "Management Core Skipping Configuration: A string-type parameter that defines the CpuSet to be "
              "bypassed when allocating CPUs for VCPU, ignoring the CPUs specified in skippedCpuSet, with a default "
              "value of \"\" (no skipped CpuSet), \"-\" and \",\" can be used for express the CpuSet range, for "
              "example: \"0-1,6-8\".");
    OrvCliParse::GetInstance().Reset();
}

}  // namespace
