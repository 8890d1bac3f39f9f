/*
 * Drives the process-wide logger against real files and checks what ends up on disk, on the
 * console and on standard error. Fixture tests initialise the single Logger instance, log lines,
 * then read back the live file and its numbered older files. Because that instance outlives each
 * test, the fixture switches output off before it deletes the directory. Failures are produced by
 * the operating system itself: a lowered file-size limit, inode flags, a removed directory and a
 * path that runs through a regular file.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using orv::common::Level;
using orv::common::Logger;
using orv::common::OutputType;

namespace {

// Only root_ exists after SetUp. dir_ is just a name until Init or the test creates it, and two
// tests rely on its absence to show that the logger touched no file.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-logger-XXXXXX";
        root_ = mkdtemp(pattern);
        dir_ = root_ + "/logs";
        path_ = dir_ + "/orvd.log";
    }
    void TearDown() override {
        // The logger has to let go of the log file first. The next test then starts with output
        // off instead of a path that is gone.
        Logger::Instance().Init("", "", 0, 5, OutputType::OUTPUT_NONE);
        fs::remove_all(root_);
    }
    // Passes on the result of Init, which is 0 on success and 1 in the failure tests below.
    // maxSize is in bytes, and a file that has exactly that size already counts as full.
    uint32_t InitFile(uint64_t maxSize, int32_t fileNum = 5) {
        return Logger::Instance().Init(dir_, "orvd.log", maxSize, fileNum, OutputType::OUTPUT_FILE);
    }
    // The location is fixed, so file lines carry [x.cpp:42][Fn] and the directories of the source
    // path must not show up.
    static void Log(const std::string& msg) { Logger::Instance().Log(Level::INFO, msg, "/a/b/src/x.cpp", 42, "Fn"); }
    // A file that cannot be opened reads as an empty string. A check that some text is absent
    // therefore also holds for a missing file, and needs a positive check beside it to prove
    // anything.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call looks at its size.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // The mask removes the file type and keeps the permission bits. For a path that does not exist
    // the zeroed struct gives mode 0.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string Numbered(int n) const { return path_ + "." + std::to_string(n); }

    std::string root_;
    std::string dir_;
    std::string path_;
};

TEST_F(LoggerTest, FileLineHasExactFormat) {
    ASSERT_EQ(InitFile(1 << 20), 0u);
    Log("hello world");
    // A source path ending in a slash leaves an empty file name, which is why the expected
    // location is [:7].
    Logger::Instance().Log(Level::ERROR, "bad", "/path/ends/", 7, "G");
    // regex_match has to cover the whole text, so this also proves that the file holds these two
    // lines and nothing else. The line breaks inside the raw string are part of the pattern.
    const std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\]\[x\.cpp:42\]\[Fn\]hello world
\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[ERROR\]\[:7\]\[G\]bad
)");
    EXPECT_TRUE(std::regex_match(Read(path_), line)) << Read(path_);
}

TEST_F(LoggerTest, DropsDebugAndEverythingBeforeInit) {
    Log("before init");
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_EQ(InitFile(1 << 20), 0u);
    Logger::Instance().Log(Level::DEBUG, "debug", "f.cpp", 1, "F");
    Logger::Instance().Log(Level::WARN, "warn", "f.cpp", 1, "F");
    std::string text = Read(path_);
    EXPECT_EQ(text.find("before init"), std::string::npos);
    EXPECT_EQ(text.find("debug"), std::string::npos);
    EXPECT_NE(text.find("][WARN][f.cpp:1][F]warn\n"), std::string::npos);
}

TEST_F(LoggerTest, CreatesDirectoryAndFileWithTheirModes) {
    ASSERT_EQ(InitFile(1 << 20), 0u);
    EXPECT_EQ(Mode(dir_), 0750u);
    EXPECT_EQ(Mode(path_), 0640u);
}

TEST_F(LoggerTest, ConsoleWritesBareMessage) {
    Logger::Instance().Init(dir_, "orvd.log", 0, 5, OutputType::OUTPUT_CONSOLE);
    testing::internal::CaptureStdout();
    Log("plain text");
    Logger::Instance().Log(Level::DEBUG, "hidden", "f.cpp", 1, "F");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain text\n");
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LoggerTest, UnknownOutputTypeIsReported) {
    // The value 7 matches no enumerator. The report replaces the message and goes to standard
    // output without a line feed.
    Logger::Instance().Init(dir_, "orvd.log", 0, 5, static_cast<OutputType>(7));
    testing::internal::CaptureStdout();
    Log("dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not support output type: 7");
}

TEST_F(LoggerTest, FileCountBelowTwoKeepsFiveRotatedFiles) {
    // Eight lines at size limit 0 force at least seven rotations, so a sixth numbered file would
    // appear if more than five were kept.
    for (int32_t fileNum : {0, 1, -3}) {
        fs::remove_all(dir_);
        ASSERT_EQ(InitFile(0, fileNum), 0u);
        for (int i = 0; i < 8; ++i) {
            Log("line " + std::to_string(i));
        }
        EXPECT_TRUE(fs::exists(Numbered(5))) << fileNum;
        EXPECT_FALSE(fs::exists(Numbered(6))) << fileNum;
    }
}

TEST_F(LoggerTest, ZeroSizeRotatesBeforeEveryLine) {
    ASSERT_EQ(InitFile(0), 0u);
    Log("first");
    Log("second");
    EXPECT_NE(Read(path_).find("second"), std::string::npos);
    EXPECT_EQ(Read(path_).find("first"), std::string::npos);
    EXPECT_NE(Read(Numbered(1)).find("first"), std::string::npos);
}

TEST_F(LoggerTest, CountedLinesTriggerRotationBeforeTheNextLine) {
    // With a limit of 1 byte the empty file is still below the limit when "first" arrives. That
    // line pushes it past the limit, and the check before "second" moves it to number 1.
    ASSERT_EQ(InitFile(1), 0u);
    Log("first");
    EXPECT_FALSE(fs::exists(Numbered(1)));
    Log("second");
    EXPECT_NE(Read(Numbered(1)).find("]first\n"), std::string::npos);
    EXPECT_EQ(Read(path_).find("first"), std::string::npos);
    EXPECT_NE(Read(path_).find("]second\n"), std::string::npos);
}

// Lowers the process's file-size limit for the test's lifetime, so that a write
// of the logger fails the way it does on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going over the limit raises SIGXFSZ, whose default action ends the process. Once
        // ignored, the write merely returns an error, which is what the test needs.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit is restored before the signal handler, so at no point is the low limit combined
    // with the default, fatal action.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

TEST_F(LoggerTest, FailedWriteDoesNotSilenceLaterLines) {
    ASSERT_EQ(InitFile(1 << 20), 0u);
    {
        // The 200 characters cannot fit within 64 bytes, so this write fails. The block ends
        // before the next line is logged, which puts the old limit back and leaves only the
        // logger's own state to be tested.
        FileSizeLimit limit(64);
        Log(std::string(200, 'x'));
    }
    Log("after the disk had room again");
    EXPECT_NE(Read(path_).find("]after the disk had room again\n"), std::string::npos) << Read(path_);
}

TEST_F(LoggerTest, ExistingFileAtLimitIsRotatedByInit) {
    fs::create_directories(dir_);
    // The size equals the limit exactly, and Init alone has to rotate, as no line is logged here.
    Write(path_, std::string(100, 'x'));
    ASSERT_EQ(InitFile(100), 0u);
    EXPECT_EQ(Read(Numbered(1)), std::string(100, 'x'));
    EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(LoggerTest, RotationShiftsAllFilesAndSetsModes) {
    fs::create_directories(dir_);
    for (int i = 1; i <= 5; ++i) {
        Write(Numbered(i), "old" + std::to_string(i));
    }
    Write(path_, "live");
    // "live" is 4 bytes long and meets the limit, so Init rotates: old5 is dropped, old4 moves to
    // number 5, and so on down to the live file, which becomes number 1.
    ASSERT_EQ(InitFile(4), 0u);
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(Read(Numbered(i)), "old" + std::to_string(i - 1));
        EXPECT_EQ(Mode(Numbered(i)), 0440u);
    }
    EXPECT_EQ(Read(Numbered(1)), "live");
    EXPECT_EQ(Mode(Numbered(1)), 0440u);
    EXPECT_EQ(fs::file_size(path_), 0u);
    EXPECT_EQ(Mode(path_), 0640u);
}

TEST_F(LoggerTest, OldestIsRemovedAcrossAGap) {
    fs::create_directories(dir_);
    // Number 5 is removed although number 4 is missing and nothing takes its place. Rotation does
    // not close gaps; each remaining file moves up by one.
    Write(Numbered(5), "five");
    Write(Numbered(1), "one");
    Write(path_, "live");
    ASSERT_EQ(InitFile(4), 0u);
    EXPECT_FALSE(fs::exists(Numbered(5)));
    EXPECT_FALSE(fs::exists(Numbered(4)));
    EXPECT_EQ(Read(Numbered(2)), "one");
    EXPECT_EQ(Read(Numbered(1)), "live");
}

TEST_F(LoggerTest, GapMovesUpByOne) {
    fs::create_directories(dir_);
    Write(Numbered(3), "three");
    Write(path_, "live");
    ASSERT_EQ(InitFile(4), 0u);
    EXPECT_EQ(Read(Numbered(4)), "three");
    EXPECT_EQ(Read(Numbered(1)), "live");
    EXPECT_FALSE(fs::exists(Numbered(2)));
    EXPECT_FALSE(fs::exists(Numbered(3)));
}

// Sets an inode flag (immutable or append-only) on a file for the test's lifetime;
// either makes a mode change fail even for root.
class FileFlag {
public:
    FileFlag(const std::string& path, int flag) : path_(path), flag_(flag) { set_ = SetFlag(true); }
    ~FileFlag() { Release(); }
    bool IsSet() const { return set_; }
    // If clearing the flag fails, set_ stays true and the destructor tries again. The flag has to
    // be gone before TearDown, since a file marked this way cannot be deleted.
    void Release() {
        if (set_) {
            set_ = !SetFlag(false);
        }
    }

private:
    // Reads the current flags and changes one bit, so that the others survive. If reading fails,
    // the second ioctl is skipped, because it would write flags built from zero. Opening read-only
    // matters, as an immutable file cannot be opened for writing.
    bool SetFlag(bool on) const {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | flag_) : (flags & ~flag_);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }

    std::string path_;
    int flag_;
    bool set_ = false;
};

// A rotated file whose mode cannot be set stops the rotation before the live file
// moves: the line is dropped, the live file keeps its lines, and the next rotation
// that can finish moves them to number 1.
TEST_F(LoggerTest, FailedModeChangeOfRotatedFileKeepsTheLiveFile) {
    ASSERT_EQ(InitFile(1), 0u);
    Log("first");
    const std::string pinned = dir_ + "/pinned";
    Write(pinned, "pinned");
    // Number 1 is a link because an immutable file could not be renamed at all. Renaming moves the
    // link, while the mode change follows it to the pinned file and fails there.
    fs::create_symlink(pinned, Numbered(1));
    FileFlag immutable(pinned, FS_IMMUTABLE_FL);
    if (!immutable.IsSet()) {
        GTEST_SKIP() << "this file system or user cannot mark a file immutable";
    }
    testing::internal::CaptureStderr();
    Log("second");
    // The message names number 2 because the link had already been renamed from 1 to 2 when the
    // mode change failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to chmod file: " + Numbered(2) + "\nFailed to Check if need rotate\n");
    EXPECT_NE(Read(path_).find("]first\n"), std::string::npos);
    EXPECT_EQ(Read(path_).find("second"), std::string::npos);

    immutable.Release();
    Log("third");
    // The link now moves from 2 to 3 and the live file with "first" takes number 1. "second" stays
    // lost.
    EXPECT_NE(Read(Numbered(1)).find("]first\n"), std::string::npos);
    EXPECT_NE(Read(path_).find("]third\n"), std::string::npos);
    EXPECT_EQ(Read(Numbered(3)), "pinned");
}

// The live file can still be opened for appending, but its mode cannot be set.
TEST_F(LoggerTest, LiveFileWhoseModeCannotBeSetFailsInit) {
    fs::create_directories(dir_);
    Write(path_, "old");
    FileFlag appendOnly(path_, FS_APPEND_FL);
    if (!appendOnly.IsSet()) {
        GTEST_SKIP() << "this file system or user cannot mark a file append-only";
    }
    testing::internal::CaptureStderr();
    // Three bytes against a limit of 1 MiB rule out a rotation, so the failure can only come from
    // the live file itself.
    uint32_t ret = InitFile(1 << 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to chmod file: " + path_ + "\n");
    EXPECT_EQ(ret, 1u);
}

TEST_F(LoggerTest, RemovedDirectoryFailsCheckAndCallerGoesOn) {
    ASSERT_EQ(InitFile(0), 0u);
    // At limit 0 the next line needs a rotation, which cannot work without the directory. Once the
    // directory is back, logging resumes without another Init.
    fs::remove_all(dir_);
    testing::internal::CaptureStderr();
    Log("lost");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to Check if need rotate\n");
    fs::create_directories(dir_);
    Log("kept");
    EXPECT_NE(Read(path_).find("kept"), std::string::npos);
}

TEST_F(LoggerTest, UncreatableDirectoryFailsInit) {
    Write(root_ + "/file", "");
    testing::internal::CaptureStderr();
    // A regular file stands where a parent directory is needed, so creation fails even for root.
    // Only the start of the message is compared.
    uint32_t ret = Logger::Instance().Init(root_ + "/file/sub", "orvd.log", 0, 5, OutputType::OUTPUT_FILE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 1u);
    EXPECT_EQ(err.rfind("Failed to create log directory: ", 0), 0u) << err;
}

TEST(LoggerLevel, Texts) {
    EXPECT_EQ(Logger::LevelToStr(Level::DEBUG), "DEBUG");
    EXPECT_EQ(Logger::LevelToStr(Level::INFO), "INFO");
    EXPECT_EQ(Logger::LevelToStr(Level::WARN), "WARN");
    EXPECT_EQ(Logger::LevelToStr(Level::ERROR), "ERROR");
    EXPECT_EQ(Logger::LevelToStr(static_cast<Level>(9)), "UNKNOWN");
}

}  // namespace
