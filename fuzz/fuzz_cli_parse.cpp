// The command-line parser with the registered commands of both programs, on argv of up to
// 20 words (the program name and up to 19 from the input). orvd's command, which only stores
// settings, also runs on what was parsed; orvctl's would reach the daemon or libvirt, so they
// are parsed only.
#include <string>
#include <vector>

#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_sdk_echo.h"
#include "fuzz/fuzz_support.h"
#include "orvctl/orvctl_cmd_reg.h"
#include "orvd/arg_parse/server_cmd_reg.h"

using orv::cli::framework::OrvCliParse;

namespace {

constexpr size_t MAX_WORDS = 20;

// False when the parse failed or only printed help.
bool Parse(const char* program, void (*registerCommands)(), const std::vector<std::string>& input) {
    std::vector<std::string> words{program};
    words.insert(words.end(), input.begin(), input.end());
    OrvCliParse& parser = OrvCliParse::GetInstance();
    parser.Reset();
    registerCommands();
    if (parser.SdkCliParse(words) != 0 || parser.IsHelpPrinted() || words.size() < 3) {
        return false;
    }
    // Only given options reach the command, under their long names.
    for (const auto& [name, value] : parser.GetInputOptionMap()) {
        bool registered = false;
        for (const auto& option : parser.GetSdkCommandInfo().options) {
            registered = registered || option.longName == name;
        }
        ORV_FUZZ_CHECK(registered);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> input = orv::fuzz::SplitWords(data, size, MAX_WORDS - 1);
    Parse("orvctl", orv::cli::reg::RegisterCliModuleSDK, input);
    if (Parse("orvd", orv::cli::reg::RegisterServerModuleSDK, input)) {
        orv::cli::framework::OrvCliSdkEcho::GetInstance().ExecuteCommand();
    }
    return 0;
}
