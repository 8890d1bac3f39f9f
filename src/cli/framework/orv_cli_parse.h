/*
 * Keeps the registered commands, the result of parsing and the help state in one shared object.
 * Definitions come in through OrvCliRegisterSdkCmdInfo; SdkCliParse matches the words against them
 * and leaves the outcome for GetSdkCommandInfo and GetInputOptionMap. Parsing and help read the
 * same containers, so registration has to come first. No lock guards the fields.
 */
#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_PARSE_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_PARSE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/framework/orv_cli_sdk_cmd_info.h"

namespace orv::cli::framework {

// The process-wide registry of command definitions and the parser of the command line.
// Registration is silent about invalid definitions; every parse error prints one "ERROR: " line.
class OrvCliParse {
public:
    // The instance is built on the first call, so code that runs during static initialisation can
    // already register commands.
    static OrvCliParse& GetInstance() {
        static OrvCliParse instance;
        return instance;
    }

    OrvCliParse(const OrvCliParse&) = delete;
    OrvCliParse& operator=(const OrvCliParse&) = delete;

    // Registration.
    static void OrvCliRegisterSdkCmdInfo(const std::vector<OrvCliSdkCmdInfo>& cmdInfos);
    void SdkCmdInfoRegister(const std::vector<OrvCliSdkCmdInfo>& cmdInfos);
    void SetSdkCmdInfoWithOptsMap(const OrvCliSdkCmdInfo& cmdInfo);
    static bool CheckCommandTypeLength(const std::string& command, const std::string& type);
    static bool CheckOptionsLength(const OrvCliSdkOptionsInfo& option);
    static bool CheckDuplicateOptions(const std::set<std::string>& shortNames, const std::set<std::string>& longNames,
                                      const std::string& shortName, const std::string& longName);
    // True means too many (11 or more), the reverse of the length checks, where true means good.
    static bool CheckOptionsNum(const std::vector<OrvCliSdkOptionsInfo>& options);

    // Parsing; the words are the command line with the program name first.
    uint32_t SdkCliParse(const std::vector<std::string>& words);
    uint32_t GetSdkRegCmdInfo(const std::vector<std::string>& words);
    // Returns 0 on success and 1 after the first word it cannot accept.
    uint32_t SdkCmdOptParse(const std::vector<std::string>& words, std::map<std::string, std::string>& optionMap);
    uint32_t GenSdkCmdOptParaMap(const std::vector<std::string>& words, const std::string& word,
                                 const std::vector<OrvCliSdkOptionsInfo>& options, size_t& index,
                                 std::map<std::string, std::string>& optionMap);
    static bool CheckOptionValueLength(const std::string& value);

    // This is the live map, not a copy: Reset or another parse changes what the caller sees.
    const std::map<std::string, std::string>& GetInputOptionMap() const { return inputOptionMap; }
    // Returns a copy, which is an empty definition until a command has matched.
    OrvCliSdkCmdInfo GetSdkCommandInfo() const { return curCmdInfo; }
    const std::vector<OrvCliSdkCmdInfo>& GetSdkCmdInfo() const { return sdkCmdInfo; }
    const std::unordered_set<std::string>& GetFullCommand() const { return fullCommand; }
    const std::unordered_map<std::string, std::vector<OrvCliSdkOptionsInfo>>& GetSdkCommandWithOptions() const {
        return sdkCommandWithOptions;
    }
    bool IsHelpPrinted() const { return helpPrinted; }
    void Reset();

    // Word wrap and help.
    static void PrintWithWordWrap(const std::string& text);
    static uint32_t GetTerminalWidth();
    void PrintWithLineLimit(const std::string& line, size_t width, const std::string& terminator) const;
    void PrtHelp(const std::vector<std::string>& words);
    void ParsePrtHelpInfo();
    void ParseOneCommandPrtHelpInfo(const std::string& command, const std::string& type);
    void CommandTypeParamsHelpInfo(const std::vector<OrvCliSdkOptionsInfo>& options, size_t width);

private:
    OrvCliParse() = default;
    ~OrvCliParse() = default;

    std::string TwoColumnOptionLine(const OrvCliSdkOptionsInfo& option) const;
    static std::string StackedOptionText(const OrvCliSdkOptionsInfo& option);

    // Set by PrtHelp and cleared only by Reset; while it is set, SdkCliParse stops before looking
    // for a command.
    bool helpPrinted = false;
    // Maps the long option name to its value, whichever spelling was typed.
    std::map<std::string, std::string> inputOptionMap;
    OrvCliSdkCmdInfo curCmdInfo;
    // Holds commands with and without options in order of registration, which is the order of the
    // full help.
    std::vector<OrvCliSdkCmdInfo> sdkCmdInfo;
    // Command and type joined by "_", used to refuse a second registration.
    std::unordered_set<std::string> fullCommand;
    // Uses the same keys as fullCommand, but a command registered without options has no entry
    // here.
    std::unordered_map<std::string, std::vector<OrvCliSdkOptionsInfo>> sdkCommandWithOptions;
    // Column where descriptions start in the two-column help. It is the sum of the fixed parts in
    // TwoColumnOptionLine, so change both together.
    int32_t descColumn = 46;
};

}  // namespace orv::cli::framework

#endif
