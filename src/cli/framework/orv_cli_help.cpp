/*
 * Prints the command help and fits it to the terminal's width. PrtHelp picks one of three answers
 * from the number of words and sets helpPrinted, which tells the caller to stop before parsing.
 * The listing functions ask for the width first and pass it to CommandTypeParamsHelpInfo, which
 * chooses between a two-column layout cut by PrintWithLineLimit and a stacked one sent through
 * WrapWords.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_word_wrap.h"

namespace orv::cli::framework {
namespace {

constexpr size_t SHORT_NAME_FIELD = 4;
constexpr size_t LONG_NAME_FIELD = 32;
constexpr const char* HELP_HINT = "INFO: Double click TAB or query '--help' for more info.";

bool IsHelpWord(const std::string& word) {
    return word == "-h" || word == "--help";
}

// The six white-space characters of the option-line cutter.
bool IsLineLimitSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void WriteFlushed(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

// Each finished line reaches the terminal at once.
struct FlushingStdoutSink {
    void operator()(const char* piece, size_t length) {
        std::cout.write(piece, static_cast<std::streamsize>(length));
        if (length != 0 && piece[length - 1] == '\n') {
            std::cout.flush();
        }
    }
};

// The help's own size query; it reports errno, unlike GetTerminalWidth.
bool QueryHelpTerminalWidth(size_t& width) {
    errno = 0;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        std::cerr << "ERROR: Failed to get terminal size., ErrorCode=" << errno << std::endl;
        return false;
    }
    width = size.ws_col;
    return true;
}

// setw is only a minimum: "id" in a field of 4 becomes "id  ", while a longer name stays whole and
// pushes the rest to the right.
std::string PadRight(const std::string& text, size_t field) {
    std::ostringstream out;
    out << std::left << std::setw(static_cast<int>(field)) << text;
    return out.str();
}

}  // namespace

// The width is read anew on each call. The last flush covers text whose final piece has no
// newline.
void OrvCliParse::PrintWithWordWrap(const std::string& text) {
    FlushingStdoutSink sink;
    WrapWords(text.data(), text.size(), GetTerminalWidth(), sink);
    std::cout.flush();
}

// Returns 0, after an error on stderr, when standard output has no terminal size to report, such
// as a pipe.
uint32_t OrvCliParse::GetTerminalWidth() {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        std::cerr << "ERROR: Failed to get terminal size." << std::endl;
        return 0;
    }
    return size.ws_col;
}

// The first piece may fill the whole width; later ones start at the description column and get
// what is left. At width 80 and column 46 that is up to 80 characters, then up to 34 per piece.
void OrvCliParse::PrintWithLineLimit(const std::string& line, size_t width, const std::string& terminator) const {
    const size_t column = static_cast<size_t>(descColumn);
    // Continuation pieces need room beyond the description column; narrower widths never reach here.
    const size_t laterPiece = width > column ? width - column : 1;
    const std::string separator = terminator + std::string(column, ' ');
    const size_t n = line.size();
    size_t p = 0;
    size_t m = width;
    while (true) {
        if (n <= m) {
            WriteFlushed(line.substr(p));
            return;
        }
        size_t end = m;
        // Unless the cut already falls on white space, go back to just after the last blank of
        // this piece. A piece without a blank is cut at m, in the middle of the word.
        if (!IsLineLimitSpace(line[m])) {
            for (size_t k = m; k > p; --k) {
                if (IsLineLimitSpace(line[k - 1])) {
                    end = k;
                    break;
                }
            }
        }
        // An option line ends in a newline, so a single character left over is that newline: it
        // gets the bare terminator, not an indent with nothing after it.
        WriteFlushed(line.substr(p, end - p) + (end + 1 == n ? terminator : separator));
        // Blanks at the cut are dropped, so the next piece starts with a word exactly at the
        // column.
        while (end < n && IsLineLimitSpace(line[end])) {
            ++end;
        }
        if (end >= n) {
            return;
        }
        p = end;
        m = p + laterPiece;
    }
}

// Other shapes leave helpPrinted alone, and the words go on to the parser. The flag is set even
// when the width query fails and nothing is listed, so a help request never runs a command.
void OrvCliParse::PrtHelp(const std::vector<std::string>& words) {
    const size_t n = words.size();
    if (n <= 1 || (n == 2 && IsHelpWord(words[1]))) {
        ParsePrtHelpInfo();
        helpPrinted = true;
        return;
    }
    if (n == 3 && IsHelpWord(words[2])) {
        PrintWithWordWrap(HELP_HINT);
        helpPrinted = true;
        return;
    }
    if (n == 4 && IsHelpWord(words[3])) {
        ParseOneCommandPrtHelpInfo(words[1], words[2]);
        helpPrinted = true;
    }
}

void OrvCliParse::ParsePrtHelpInfo() {
    size_t width = 0;
    if (!QueryHelpTerminalWidth(width)) {
        return;
    }
    if (sdkCmdInfo.empty()) {
        PrintWithWordWrap("INFO: No commands have been registered yet.\n");
        return;
    }
    for (const auto& cmdInfo : sdkCmdInfo) {
        PrintWithWordWrap("  Usage: " + cmdInfo.command + " " + cmdInfo.type + "[OPTIONS]\nOPTIONS:\n");
        CommandTypeParamsHelpInfo(cmdInfo.options, width);
    }
}

void OrvCliParse::ParseOneCommandPrtHelpInfo(const std::string& command, const std::string& type) {
    size_t width = 0;
    if (!QueryHelpTerminalWidth(width)) {
        return;
    }
    // Only commands registered with options are in this map, so a known command without options
    // gets the same message as an unknown one.
    auto found = sdkCommandWithOptions.find(command + "_" + type);
    if (found == sdkCommandWithOptions.end()) {
        PrintWithWordWrap(
            "INFO: The command does not exist or does not support parameters.Please try 'orvctl --help' for more "
            "info.");
        return;
    }
    PrintWithWordWrap("OPTIONS:\n");
    CommandTypeParamsHelpInfo(found->second, width);
}

void OrvCliParse::CommandTypeParamsHelpInfo(const std::vector<OrvCliSdkOptionsInfo>& options, size_t width) {
    if (options.empty()) {
        PrintWithWordWrap("\tThe command does not support any option arguments.");
        WriteFlushed("\n");
        return;
    }
    // Descriptions need more than 32 columns to themselves: 46 + 32 = 78, so 79 is the narrowest
    // terminal that gets two columns.
    const bool twoColumns = width > static_cast<size_t>(descColumn) + LONG_NAME_FIELD;
    for (const auto& option : options) {
        if (twoColumns) {
            PrintWithLineLimit(TwoColumnOptionLine(option), width, "\n");
            continue;
        }
        PrintWithWordWrap(StackedOptionText(option));
        WriteFlushed("\n");
    }
    WriteFlushed("\n");
}

// The part before the description takes 5 + 4 + 3 + 32 + 2 = 46 characters, the value of
// descColumn; if they differ, continuation lines no longer align.
std::string OrvCliParse::TwoColumnOptionLine(const OrvCliSdkOptionsInfo& option) const {
    return "    -" + PadRight(option.shortName, SHORT_NAME_FIELD) + ",--" + PadRight(option.longName, LONG_NAME_FIELD) +
           "  " + option.desc + "\n";
}

std::string OrvCliParse::StackedOptionText(const OrvCliSdkOptionsInfo& option) {
    return "\t    -" + PadRight(option.shortName, SHORT_NAME_FIELD) + ",--" +
           PadRight(option.longName, LONG_NAME_FIELD) + "\n\n\t" + option.desc + "\n";
}

}  // namespace orv::cli::framework
