// The log file on a full disk: lines are lost with one word on standard error, and once space
// is back the next line starts on a line of its own, after any cut fragment.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"

namespace {

using orv::common::Level;
using orv::common::Logger;
using orv::common::OutputType;

const std::string DIR = "/var/log/full-disk";
const std::string LOG = DIR + "/test.log";
const std::string FILLER = DIR + "/filler";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The message of a whole line: what follows its function name.
std::string MessageOf(const std::string& line) {
    const std::string func = "[Case]";
    size_t at = line.find(func);
    return at == std::string::npos ? "" : line.substr(at + func.size());
}

void Log(const std::string& msg) {
    Logger::Instance().Log(Level::INFO, msg, "test.cpp", 1, "Case");
}

// Fills the file system to its last byte.
void FillUp() {
    std::ofstream filler(FILLER, std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
        filler.flush();
    }
    filler.clear();
    std::string byte(1, 'f');
    while (filler.write(byte.data(), 1) && filler.flush()) {
    }
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(::mkdir(DIR.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", DIR.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        ASSERT_EQ(Logger::Instance().Init(DIR, "test.log", 1U << 20, 5, OutputType::OUTPUT_FILE), 0U);
    }
    void TearDown() override {
        Logger::Instance().Init(DIR, "test.log", 1U << 20, 5, OutputType::OUTPUT_NONE);
        ::umount2(DIR.c_str(), MNT_DETACH);
    }
};

TEST_F(FullDiskTest, LostLinesAreSaidOnceAndTheNextLineNeverJoinsACutOne) {
    Log("before");
    FillUp();
    testing::internal::CaptureStderr();
    Log(std::string(6000, 'x'));  // longer than what is left of the file's last page: cut part-way
    Log("lost too");
    Log("lost as well");
    const std::string whileFull = testing::internal::GetCapturedStderr();
    ASSERT_EQ(::unlink(FILLER.c_str()), 0);
    testing::internal::CaptureStderr();
    Log("after");
    Log("and on");
    const std::string afterFull = testing::internal::GetCapturedStderr();

    EXPECT_EQ(whileFull, "Log lines are being lost: cannot write " + LOG + "\n");
    EXPECT_EQ(afterFull, "Log lines are written again: " + LOG + "\n");
    const std::string text = ReadWhole(LOG);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(MessageOf(lines.front()), "before");
    EXPECT_EQ(MessageOf(lines[lines.size() - 2]), "after");
    EXPECT_EQ(MessageOf(lines.back()), "and on");
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.find("lost") == std::string::npos) << line;
        // A line is either whole, or the cut fragment alone: never a fragment with a line after it.
        const size_t start = line.find("[20");
        EXPECT_TRUE(start == 0 || start == std::string::npos) << line.substr(0, 80);
    }
}

TEST_F(FullDiskTest, AFileSystemThatStaysFullSaysItOnceForEveryLineLost) {
    FillUp();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        Log("line " + std::to_string(i));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Log lines are being lost: cannot write " + LOG + "\n");
}

}  // namespace
