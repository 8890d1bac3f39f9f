/*
 * Writes log lines to a size-limited file with numbered older copies, or prints the bare message
 * to standard output, or drops it, as the output type says. Init stores the settings and opens the
 * live file; after that Log formats each line, has RotateCheck open or rotate the file when
 * needed, and hands the line to WriteLine. Init and Log hold logMutex for their whole run, and the
 * methods they call take no lock themselves but rely on it. curFileSize follows the live file's
 * size in memory, so the limit is checked without asking the disk for every line.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace orv::common {
namespace {

constexpr fs::perms LIVE_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
constexpr fs::perms ROTATED_FILE_MODE = fs::perms::owner_read | fs::perms::group_read;
constexpr fs::perms LOG_DIR_MODE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

std::string BaseName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string WallClockText() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char date[32] = {0};
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    char millis[24] = {0};
    // Microseconds are cut to whole milliseconds and padded to three digits: 45678 becomes 045.
    snprintf(millis, sizeof(millis), "%03ld", static_cast<long>(now.tv_usec / 1000));
    return std::string(date) + "." + millis;
}

// A stream creates its file 0666 less the umask; creating it 0640 first means no line is ever
// readable by others, not even before the mode is set.
void CreateOwnerOnly(const std::string& path) {
    // No O_TRUNC: an existing file keeps its content. A failure is left to the stream's open in
    // OpenLiveFile, which reports it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(LIVE_FILE_MODE));
    if (fd >= 0) {
        ::close(fd);
    }
}

bool SetMode(const std::string& path, fs::perms mode) {
    std::error_code ec;
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    return !ec;
}

}  // namespace

Logger& Logger::Instance() {
    static Logger instance;
    return instance;
}

Logger::~Logger() {
    if (logFile.is_open()) {
        logFile.close();
    }
}

std::string Logger::LevelToStr(const Level& level) {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARN:
            return "WARN";
        case Level::ERROR:
            return "ERROR";
    }
    return "UNKNOWN";
}

uint32_t Logger::Init(const std::string& dir, const std::string& name, const uint64_t& maxSize, const int32_t& fileNum,
                      const OutputType& type) {
    std::lock_guard<std::mutex> lock(logMutex);
    logDir = dir;
    logName = name;
    logPath = (fs::path(logDir) / logName).string();
    // A count of 1 or less falls back to 5 rotated files.
    maxFileNum = fileNum > 1 ? fileNum : 5;
    outputType = type;
    maxFileSize = maxSize;
    if (outputType != OutputType::OUTPUT_FILE) {
        return 0;
    }
    try {
        if (!fs::exists(logDir)) {
            fs::create_directories(logDir);
            SetMode(logDir, LOG_DIR_MODE);
        }
        // Opening at once reports an unusable path here rather than at the first line, and a file
        // already full from an earlier run is rotated right away.
        return logPath.empty() ? 0 : RotateCheck(true);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Failed to create log directory: " << e.what() << std::endl;
        return 1;
    }
}

void Logger::Log(const Level& level, const std::string& msg, const char* file, int32_t line, const char* func) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (static_cast<int32_t>(level) < static_cast<int32_t>(this->level)) {
        return;
    }
    switch (outputType) {
        case OutputType::OUTPUT_NONE:
            return;
        case OutputType::OUTPUT_CONSOLE:
            std::cout << msg << std::endl;
            return;
        case OutputType::OUTPUT_FILE:
            break;
        default:
            std::cout << "Not support output type: " << static_cast<int32_t>(outputType);
            return;
    }
    std::string text = "[" + WallClockText() + "][" + LevelToStr(level) + "][" + BaseName(file) + ":" +
                       std::to_string(line) + "][" + (func == nullptr ? "" : func) + "]" + msg + "\n";
    if (logPath.empty()) {
        return;
    }
    uint32_t checked = 1;
    try {
        checked = RotateCheck(false);
    } catch (const fs::filesystem_error&) {
        // The live file's path is broken (its directory was removed, say): the
        // next line opens it afresh instead of failing on the stale stream forever.
        logFile.close();
        checked = 1;
    }
    if (checked != 0) {
        std::cerr << "Failed to Check if need rotate" << std::endl;
        return;
    }
    WriteLine(text);
}

bool Logger::WriteLine(const std::string& text) {
    // A write that failed part-way may have left a cut line behind: end it first, so that
    // the new line never joins the fragment.
    const std::string out = linesLost && LiveFileEndsInFragment() ? "\n" + text : text;
    logFile << out;
    // Flushing each line makes a full disk show up now, in the check below, and not at some later
    // line.
    logFile.flush();
    if (!logFile) {
        // A failed write (a full disk, say) leaves the stream failed for good:
        // close it so the next line reopens the file and counts its size on disk.
        logFile.close();
        if (!linesLost) {
            std::cerr << "Log lines are being lost: cannot write " << logPath << std::endl;
            linesLost = true;
        }
        return false;
    }
    // Counts out, not text, because a line feed put in front also takes a byte.
    curFileSize += out.size();
    if (linesLost) {
        std::cerr << "Log lines are written again: " << logPath << std::endl;
        linesLost = false;
    }
    return true;
}

bool Logger::LiveFileEndsInFragment() const {
    std::ifstream in(logPath, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg is its size; an empty or unreadable file gives no
    // fragment to end.
    if (!in.is_open() || in.tellg() <= 0) {
        return false;
    }
    in.seekg(-1, std::ios::end);
    return in.get() != '\n';
}

uint32_t Logger::OpenLiveFile(std::ios::openmode mode) {
    CreateOwnerOnly(logPath);
    logFile.open(logPath, std::ios::out | mode);
    if (!logFile.is_open()) {
        std::cerr << "Failed to open log file: " << logPath << std::endl;
        return 1;
    }
    if (!SetMode(logPath, LIVE_FILE_MODE)) {
        std::cerr << "Failed to chmod file: " << logPath << std::endl;
        // Left open, the stream would make the next RotateCheck skip this method; closed, it
        // forces another try.
        logFile.close();
        return 1;
    }
    return 0;
}

uint32_t Logger::RotateCheck(const bool& force) {
    if (!logFile.is_open() || force) {
        if (logFile.is_open()) {
            logFile.close();
        }
        if (OpenLiveFile(std::ios::app) != 0) {
            return 1;
        }
        // Lines from before the opening count too, so the size comes from the disk.
        curFileSize = fs::file_size(logPath);
    }
    // The size is checked before the line is added, so the file can pass the limit by its last
    // line: at 990 of 1000 a line of 100 bytes still goes in, making 1090, and the next one
    // rotates.
    if (curFileSize < maxFileSize) {
        return 0;
    }
    // A rotation that stopped before the live file moved keeps appending to it:
    // reopening it empty would throw away lines nobody has rotated yet.
    if (RotateFiles() != 0 && fs::exists(logPath)) {
        return 1;
    }
    // Also reached when the live file was renamed but its chmod failed: logPath is gone then, and
    // the stream still points at the renamed file until it is closed.
    logFile.close();
    if (OpenLiveFile(std::ios::trunc) != 0) {
        return 1;
    }
    curFileSize = 0;
    return 0;
}

uint32_t Logger::RotateFiles() const {
    auto numbered = [this](int32_t number) { return logPath + "." + std::to_string(number); };
    const std::string oldest = numbered(maxFileNum);
    if (fs::exists(oldest) && !fs::remove(oldest)) {
        std::cerr << "Failed to remove file: " << oldest << std::endl;
        return 1;
    }
    // Runs downwards so that no rename lands on a file still to be moved: with 5 copies, 4 becomes
    // 5, then 3 becomes 4, down to 1 becoming 2, which frees 1 for the live file. Gaps are
    // skipped.
    for (int32_t i = maxFileNum - 1; i >= 1; --i) {
        if (!fs::exists(numbered(i))) {
            continue;
        }
        fs::rename(numbered(i), numbered(i + 1));
        if (!SetMode(numbered(i + 1), ROTATED_FILE_MODE)) {
            std::cerr << "Failed to chmod file: " << numbered(i + 1) << std::endl;
            return 1;
        }
    }
    fs::rename(logPath, numbered(1));
    if (!SetMode(numbered(1), ROTATED_FILE_MODE)) {
        std::cerr << "Failed to chmod file: " << numbered(1) << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace orv::common
