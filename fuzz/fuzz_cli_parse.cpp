// The command-line parser with the registered commands of the programs, on argv of up to
// 20 words (the program name and up to 19 from the input), and the command run on what it parsed.
#include <string>
#include <vector>

#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_sdk_echo.h"
#include "fuzz/fuzz_support.h"
#include "orvd/arg_parse/server_cmd_reg.h"

using orv::cli::framework::OrvCliParse;

namespace {

constexpr size_t MAX_WORDS = 20;

void RegisterEveryCommand() {
    orv::cli::reg::RegisterServerModuleSDK();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"orvd"};
    for (std::string& word : orv::fuzz::SplitWords(data, size, MAX_WORDS - 1)) {
        words.push_back(std::move(word));
    }
    OrvCliParse& parser = OrvCliParse::GetInstance();
    parser.Reset();
    RegisterEveryCommand();
    if (parser.SdkCliParse(words) != 0 || parser.IsHelpPrinted() || words.size() < 3) {
        return 0;
    }
    // Only given options reach the command, under their long names.
    for (const auto& [name, value] : parser.GetInputOptionMap()) {
        bool registered = false;
        for (const auto& option : parser.GetSdkCommandInfo().options) {
            registered = registered || option.longName == name;
        }
        ORV_FUZZ_CHECK(registered);
    }
    orv::cli::framework::OrvCliSdkEcho::GetInstance().ExecuteCommand();
    return 0;
}
