/*
 * Registers command definitions and turns a command line into the chosen command and a map of
 * option values. Registration checks each definition and keeps sdkCmdInfo, fullCommand and, for
 * commands with options, sdkCommandWithOptions in step. SdkCliParse deals with help, finds the
 * command by the second and third words, then reads the rest as pairs of option and value. Results
 * stay in the instance, so a second parse adds to the option map of the first unless Reset comes
 * between.
 */
#include "cli/framework/orv_cli_parse.h"

#include "util/string_util.h"

namespace orv::cli::framework {
namespace {

using orv::common::StringUtil;

// This limits one call; several calls may register more in total.
constexpr size_t MAX_CMD_INFOS_PER_REGISTRATION = 20;
constexpr size_t MAX_NAME_LENGTH = 64;
constexpr size_t MAX_OPTIONS = 10;
constexpr size_t MAX_OPTION_VALUE_LENGTH = 1024;
// Words 0, 1 and 2 are the program, the command and the type.
constexpr size_t FIRST_OPTION_INDEX = 3;

const char* const UNRECOGNIZED_COMMAND = "ERROR: Unrecognized command. Please try '--help' for more info.\n";

std::string CommandKey(const std::string& command, const std::string& type) {
    return command + "_" + type;
}

// The size is in bytes, 1 to 64 inclusive.
bool HasLengthInRange(const std::string& text) {
    return !text.empty() && text.size() <= MAX_NAME_LENGTH;
}

// A bare "--" is neither a long nor a short option, so it is refused as badly formed.
bool IsLongOptionWord(const std::string& word) {
    return word.size() > 2 && word.compare(0, 2, "--") == 0;
}

// All that follows the dash is one name: "-ab" looks for the short name "ab", not for "a" and "b".
bool IsShortOptionWord(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && word[1] != '-';
}

}  // namespace

void OrvCliParse::OrvCliRegisterSdkCmdInfo(const std::vector<OrvCliSdkCmdInfo>& cmdInfos) {
    // A batch that is too large is dropped whole, not cut to its first 20 entries.
    if (cmdInfos.empty() || cmdInfos.size() > MAX_CMD_INFOS_PER_REGISTRATION) {
        return;
    }
    GetInstance().SdkCmdInfoRegister(cmdInfos);
}

void OrvCliParse::SdkCmdInfoRegister(const std::vector<OrvCliSdkCmdInfo>& cmdInfos) {
    for (const auto& cmdInfo : cmdInfos) {
        std::string key = CommandKey(cmdInfo.command, cmdInfo.type);
        // The first definition of a command and type wins. A repeat or a bad name skips only this
        // entry; the rest of the batch is still registered.
        if (fullCommand.count(key) != 0 || !CheckCommandTypeLength(cmdInfo.command, cmdInfo.type)) {
            continue;
        }
        if (!cmdInfo.options.empty()) {
            SetSdkCmdInfoWithOptsMap(cmdInfo);
            continue;
        }
        sdkCmdInfo.push_back(cmdInfo);
        fullCommand.insert(key);
    }
}

// All or nothing: the options are checked into a local list first, and one bad or repeated option
// drops the whole command before any container has changed.
void OrvCliParse::SetSdkCmdInfoWithOptsMap(const OrvCliSdkCmdInfo& cmdInfo) {
    std::set<std::string> shortNames;
    std::set<std::string> longNames;
    std::vector<OrvCliSdkOptionsInfo> validated;
    for (const auto& option : cmdInfo.options) {
        if (!CheckOptionsLength(option) ||
            CheckDuplicateOptions(shortNames, longNames, option.shortName, option.longName)) {
            return;
        }
        shortNames.insert(option.shortName);
        longNames.insert(option.longName);
        validated.push_back(option);
    }
    if (CheckOptionsNum(validated)) {
        return;
    }
    std::string key = CommandKey(cmdInfo.command, cmdInfo.type);
    sdkCmdInfo.push_back(cmdInfo);
    fullCommand.insert(key);
    sdkCommandWithOptions[key] = validated;
}

bool OrvCliParse::CheckCommandTypeLength(const std::string& command, const std::string& type) {
    return HasLengthInRange(command) && HasLengthInRange(type);
}

// Both names are required; an option with only a short or only a long name fails.
bool OrvCliParse::CheckOptionsLength(const OrvCliSdkOptionsInfo& option) {
    return HasLengthInRange(option.shortName) && HasLengthInRange(option.longName);
}

bool OrvCliParse::CheckDuplicateOptions(const std::set<std::string>& shortNames, const std::set<std::string>& longNames,
                                        const std::string& shortName, const std::string& longName) {
    return shortNames.count(shortName) != 0 || longNames.count(longName) != 0;
}

bool OrvCliParse::CheckOptionsNum(const std::vector<OrvCliSdkOptionsInfo>& options) {
    return options.size() > MAX_OPTIONS;
}

// Returns 0 for help as well as for a good command line; IsHelpPrinted tells the two apart.
uint32_t OrvCliParse::SdkCliParse(const std::vector<std::string>& words) {
    PrtHelp(words);
    if (helpPrinted) {
        return 0;
    }
    if (words.size() < FIRST_OPTION_INDEX || GetSdkRegCmdInfo(words) != 0) {
        PrintWithWordWrap(UNRECOGNIZED_COMMAND);
        return 1;
    }
    if (words.size() == FIRST_OPTION_INDEX) {
        return 0;
    }
    return SdkCmdOptParse(words, inputOptionMap);
}

uint32_t OrvCliParse::GetSdkRegCmdInfo(const std::vector<std::string>& words) {
    if (words.size() < FIRST_OPTION_INDEX) {
        return 1;
    }
    for (const auto& cmdInfo : sdkCmdInfo) {
        if (cmdInfo.command == words[1] && cmdInfo.type == words[2]) {
            // The match is stored before the options are read, so it stays set even if they are
            // then refused.
            curCmdInfo = cmdInfo;
            return 0;
        }
    }
    return 1;
}

// Options read before a failing one remain in optionMap, so the map is complete only when the
// result is 0.
uint32_t OrvCliParse::SdkCmdOptParse(const std::vector<std::string>& words,
                                     std::map<std::string, std::string>& optionMap) {
    if (words.size() < FIRST_OPTION_INDEX) {
        return 1;
    }
    auto found = sdkCommandWithOptions.find(CommandKey(words[1], words[2]));
    if (found == sdkCommandWithOptions.end()) {
        PrintWithWordWrap("ERROR: The command '" + StringUtil::EscapeControlChars(words[1]) + " " +
                          StringUtil::EscapeControlChars(words[2]) + "' does not support any long or short options.\n");
        return 1;
    }
    size_t index = FIRST_OPTION_INDEX;
    while (index < words.size()) {
        const std::string& word = words[index];
        if (word.empty()) {
            PrintWithWordWrap("ERROR: Unexpected argument '" + StringUtil::EscapeControlChars(word) + "'.\n");
            return 1;
        }
        if (GenSdkCmdOptParaMap(words, word, found->second, index, optionMap) != 0) {
            return 1;
        }
    }
    return 0;
}

// Reads one option with its value and moves index past both; on failure index stays put. With five
// words and index 3, the value is words[4] and index becomes 5, which ends the caller's loop.
uint32_t OrvCliParse::GenSdkCmdOptParaMap(const std::vector<std::string>& words, const std::string& word,
                                          const std::vector<OrvCliSdkOptionsInfo>& options, size_t& index,
                                          std::map<std::string, std::string>& optionMap) {
    bool isLong = IsLongOptionWord(word);
    if (!isLong && !IsShortOptionWord(word)) {
        PrintWithWordWrap("ERROR: The format of '" + StringUtil::EscapeControlChars(word) + "' is invalid.\n");
        return 1;
    }
    std::string dashes = isLong ? "--" : "-";
    std::string name = word.substr(dashes.size());
    const OrvCliSdkOptionsInfo* matched = nullptr;
    for (const auto& option : options) {
        // The name is compared whole, so "--id=7" looks for an option called "id=7"; values come
        // as a separate word.
        if ((isLong ? option.longName : option.shortName) == name) {
            matched = &option;
            break;
        }
    }
    if (matched == nullptr) {
        PrintWithWordWrap("ERROR: Unknown option '" + StringUtil::EscapeControlChars(word) + "'.\n");
        return 1;
    }
    // Both spellings share the long name as key, so giving an option once in short and once in
    // long form counts as a duplicate.
    const std::string& key = matched->longName;
    if (optionMap.count(key) != 0) {
        PrintWithWordWrap("ERROR: Duplicate option '" + dashes + StringUtil::EscapeControlChars(name) + "'.\n");
        return 1;
    }
    if (index + 1 >= words.size()) {
        PrintWithWordWrap("ERROR: Option '" + dashes + StringUtil::EscapeControlChars(name) + "' requires a value.\n");
        return 1;
    }
    // The next word is taken as it stands, even if it is empty or starts with a dash.
    const std::string& value = words[index + 1];
    if (!CheckOptionValueLength(value)) {
        return 1;
    }
    optionMap[key] = value;
    index += 2;
    return 0;
}

bool OrvCliParse::CheckOptionValueLength(const std::string& value) {
    if (value.size() <= MAX_OPTION_VALUE_LENGTH) {
        return true;
    }
    PrintWithWordWrap("ERROR: The length of the option value has been exceeded " +
                      std::to_string(MAX_OPTION_VALUE_LENGTH) + ".\n");
    return false;
}

// Registrations go too, so commands must be registered again before the next parse.
void OrvCliParse::Reset() {
    curCmdInfo = OrvCliSdkCmdInfo{};
    inputOptionMap.clear();
    sdkCmdInfo.clear();
    fullCommand.clear();
    sdkCommandWithOptions.clear();
    helpPrinted = false;
}

}  // namespace orv::cli::framework
