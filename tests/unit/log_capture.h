#ifndef ORV_TESTS_UNIT_LOG_CAPTURE_H
#define ORV_TESTS_UNIT_LOG_CAPTURE_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"

namespace orv::test {

// Points the process-wide logger at a file of a fresh temporary directory and
// reads back the lines written since construction.
class LogCapture {
public:
    LogCapture() {
        char pattern[] = "/tmp/orv-log-XXXXXX";
        dir_ = mkdtemp(pattern);
        common::Logger::Instance().Init(dir_, "test.log", 1ULL << 30, 5, common::OutputType::OUTPUT_FILE);
    }
    ~LogCapture() {
        common::Logger::Instance().Init("", "", 0, 5, common::OutputType::OUTPUT_NONE);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::ifstream in(dir_ + "/test.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Lines at the given level ("ERROR", "WARN", "INFO") with the location prefix removed.
    std::vector<std::string> Messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& line : Lines()) {
            if (line.find("][" + level + "][") == std::string::npos) {
                continue;
            }
            size_t end = line.find(']', line.find("][" + level + "][") + level.size() + 3);
            end = line.find(']', end + 1);
            out.push_back(line.substr(end + 1));
        }
        return out;
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace orv::test

#endif
