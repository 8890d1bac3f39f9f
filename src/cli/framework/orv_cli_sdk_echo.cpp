/*
 * Runs the matched command's callback with the options the user gave and shows the text it
 * returns, either unchanged or word-wrapped. The parser's single instance supplies both the
 * definition and the option values, so parsing has to come first.
 */
#include "cli/framework/orv_cli_sdk_echo.h"

#include <iostream>

#include "cli/framework/orv_cli_parse.h"

namespace orv::cli::framework {
namespace {

constexpr int32_t DISPLAY_UNCHANGED = 0;
constexpr int32_t DISPLAY_WORD_WRAPPED = 1;

}  // namespace

uint32_t OrvCliSdkEcho::ExecuteCommand() {
    OrvCliParse& parser = OrvCliParse::GetInstance();
    cmdInfo = parser.GetSdkCommandInfo();
    if (cmdInfo.cmdFun == nullptr) {
        return 1;
    }
    OrvCliSdkResult result = cmdInfo.cmdFun(parser.GetInputOptionMap());
    if (result.displayType == DISPLAY_UNCHANGED) {
        return StringPrintDisplay(result.message);
    }
    if (result.displayType == DISPLAY_WORD_WRAPPED) {
        return IndividualWordsDisplay(result.message);
    }
    // A callback that returns display type 2, say, ends here with its message unprinted.
    return 1;
}

uint32_t OrvCliSdkEcho::StringPrintDisplay(const std::string& text) {
    std::cout << text << std::endl;
    return 0;
}

uint32_t OrvCliSdkEcho::IndividualWordsDisplay(const std::string& text) {
    OrvCliParse::PrintWithWordWrap(text);
    return 0;
}

}  // namespace orv::cli::framework
