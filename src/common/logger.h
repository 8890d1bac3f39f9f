#ifndef ORV_COMMON_LOGGER_H
#define ORV_COMMON_LOGGER_H

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace orv::common {

enum class Level : int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

enum class OutputType : int32_t { OUTPUT_NONE = 0, OUTPUT_CONSOLE = 1, OUTPUT_FILE = 2 };

// The one logger of a process. Writes nothing until Init; the innermost lock of the system.
class Logger {
public:
    static Logger& Instance();

    uint32_t Init(const std::string& dir, const std::string& name, const uint64_t& maxSize, const int32_t& fileNum,
                  const OutputType& type);
    void Log(const Level& level, const std::string& msg, const char* file, int32_t line, const char* func);
    static std::string LevelToStr(const Level& level);

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    uint32_t RotateCheck(const bool& force);
    uint32_t RotateFiles() const;
    uint32_t OpenLiveFile(std::ios::openmode mode);
    bool WriteLine(const std::string& text);
    bool LiveFileEndsInFragment() const;

    std::mutex logMutex;
    std::string logDir;
    std::string logName;
    std::string logPath;
    uint64_t maxFileSize = 0;
    uint64_t curFileSize = 0;
    int32_t maxFileNum = 0;
    Level level = Level::INFO;
    OutputType outputType = OutputType::OUTPUT_NONE;
    std::ofstream logFile;
    // Set while writes fail (a full disk): said once on standard error when it starts and ends.
    bool linesLost = false;
};

}  // namespace orv::common

#define ORV_LOG(lvl, msg) ::orv::common::Logger::Instance().Log((lvl), (msg), __FILE__, __LINE__, __func__)
#define ORV_LOG_DEBUG(msg) ORV_LOG(::orv::common::Level::DEBUG, msg)
#define ORV_LOG_INFO(msg) ORV_LOG(::orv::common::Level::INFO, msg)
#define ORV_LOG_WARN(msg) ORV_LOG(::orv::common::Level::WARN, msg)
#define ORV_LOG_ERROR(msg) ORV_LOG(::orv::common::Level::ERROR, msg)

#endif
