/*
 * Compares the four command definitions of the control tool with one expected table. The table is
 * used twice: each builder is called directly, and the list left in the shared registry after
 * registration is checked entry by entry. Both paths go through the same comparison, so a changed
 * word, option or callback shows up in both.
 */
#include "orvctl/orvctl_cmd_reg.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/framework/orv_cli_parse.h"

using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkCmdFun;
using orv::cli::framework::OrvCliSdkCmdInfo;
using orv::cli::framework::OrvCliSdkOptionsInfo;

namespace {

// One row holds a builder together with all that its result must contain.
struct DefinitionCase {
    std::string name;
    // A plain function pointer, so the builder runs inside the test and not while the table is
    // being made.
    OrvCliSdkCmdInfo (*builder)();
    std::string command;
    std::string type;
    std::string desc;
    // Order matters, as options are compared position by position; an empty list means the command
    // takes none.
    std::vector<OrvCliSdkOptionsInfo> options;
    OrvCliSdkCmdFun callback;
};

void PrintTo(const DefinitionCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DefinitionCase>& Definitions() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The rows must follow the registration order, because the registration test pairs them
    // by index.
    static const std::vector<DefinitionCase> cases{
        {"SetConfig",
         orv::cli::reg::SetConfig,
         "set",
         "config",
         "Set config.",
         {{"sp", "sched-policy", "Set scheduling policy, with valid values including dynamicAffinity and affinity."}},
         orv::cli::reg::CliSetConfFunc},
        {"QueryAffinity",
         orv::cli::reg::QueryAffinity,
         "query",
         "affinity",
         "Query vm cpu affinity info",
         {{"s", "scope",
           "Query virtual machine vCPU affinity: 'all' to retrieve affinity information for all virtual machines, "
           "'uuid' to fetch affinity details for a specific virtual machine."}},
         orv::cli::reg::CliQueryAffinityFunc},
        {"Reassign",
         orv::cli::reg::Reassign,
         "opt",
         "reassign",
         "Reassign vm cpu affinity",
         {{"s", "scope",
           "Realign virtual machine vCPU: 'all' to reschedule all virtual machines, 'uuid' to reconfigure a specific "
           "virtual machine's CPU affinity."}},
         orv::cli::reg::CliOptReassignFunc},
        {"Recover",
         orv::cli::reg::Recover,
         "opt",
         "recover",
         "recover vm cpu affinity",
         {},
         orv::cli::reg::CliOptRecoverFunc},
    };
    return cases;
}

void ExpectDefinition(const OrvCliSdkCmdInfo& info, const DefinitionCase& c) {
    EXPECT_EQ(info.command, c.command);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.desc, c.desc);
    // Stops this helper when the sizes differ, which keeps the loop from indexing past the shorter
    // list. It leaves only the helper, not the calling test.
    ASSERT_EQ(info.options.size(), c.options.size());
    for (size_t i = 0; i < c.options.size(); ++i) {
        EXPECT_EQ(info.options[i].shortName, c.options[i].shortName);
        EXPECT_EQ(info.options[i].longName, c.options[i].longName);
        EXPECT_EQ(info.options[i].desc, c.options[i].desc);
    }
    // Equality here means the very same function, so two commands with swapped callbacks would
    // fail.
    EXPECT_EQ(info.cmdFun, c.callback);
}

class OrvctlDefinitionTest : public testing::TestWithParam<DefinitionCase> {};

TEST_P(OrvctlDefinitionTest, BuilderGivesTheCommandItsWordsOptionsAndCallback) {
    ExpectDefinition(GetParam().builder(), GetParam());
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, OrvctlDefinitionTest, testing::ValuesIn(Definitions()),
                         [](const testing::TestParamInfo<DefinitionCase>& info) { return info.param.name; });

TEST(OrvctlRegistrationTest, RegistersTheFourCommandsInOrder) {
    // This test fills the registry of the test process itself, so it clears it before and after to
    // keep commands from leaking between tests.
    OrvCliParse::GetInstance().Reset();
    orv::cli::reg::RegisterCliModuleSDK();
    // Refers to the registry's own list, so it must not be used after the closing reset.
    const std::vector<OrvCliSdkCmdInfo>& registered = OrvCliParse::GetInstance().GetSdkCmdInfo();
    ASSERT_EQ(registered.size(), Definitions().size());
    for (size_t i = 0; i < registered.size(); ++i) {
        // Adds the command's name to a failure, which would otherwise point only into the shared
        // helper.
        SCOPED_TRACE(Definitions()[i].name);
        ExpectDefinition(registered[i], Definitions()[i]);
    }
    OrvCliParse::GetInstance().Reset();
}

}  // namespace
