#include "cli/framework/orv_cli_process_ctl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_sdk_echo.h"
#include "cli/framework/orv_cli_word_wrap.h"

namespace orv::common {
namespace {

using orv::cli::framework::OrvCliParse;
using orv::cli::framework::OrvCliSdkEcho;

constexpr time_t COMMAND_TIMEOUT_SECONDS = 30;

void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// A full pipe or a stopped terminal must not keep the process alive past its
// time-out: the descriptor is made non-blocking while the handler writes, so an
// output that takes nothing is dropped. The flags belong to the open file that
// other processes may share, so they are put back afterwards.
class NonBlockingWhileWriting {
public:
    explicit NonBlockingWhileWriting(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0) {
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        }
    }
    ~NonBlockingWhileWriting() {
        if (flags_ >= 0) {
            fcntl(fd_, F_SETFL, flags_);
        }
    }
    NonBlockingWhileWriting(const NonBlockingWhileWriting&) = delete;
    NonBlockingWhileWriting& operator=(const NonBlockingWhileWriting&) = delete;

private:
    int fd_;
    int flags_;
};

struct RawStdoutSink {
    void operator()(const char* piece, size_t length) { WriteAll(STDOUT_FILENO, piece, length); }
};

// The handler interrupts the callback wherever it is, possibly inside the stream
// library, the allocator or the logger; so it uses only ioctl and write on fixed
// text, with the word wrap's own layout rules.
void PrintTimeoutSignalSafe() {
    static const char TERMINAL_SIZE_ERROR[] = "ERROR: Failed to get terminal size.\n";
    static const char TIMEOUT_MESSAGE[] = "ERROR: Timeout 30s.\n";
    NonBlockingWhileWriting stdoutGuard(STDOUT_FILENO);
    NonBlockingWhileWriting stderrGuard(STDERR_FILENO);
    size_t width = 0;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        WriteAll(STDERR_FILENO, TERMINAL_SIZE_ERROR, sizeof(TERMINAL_SIZE_ERROR) - 1);
    } else {
        width = size.ws_col;
    }
    RawStdoutSink sink;
    orv::cli::framework::WrapWords(TIMEOUT_MESSAGE, sizeof(TIMEOUT_MESSAGE) - 1, width, sink);
}

void ArmTimer(time_t seconds) {
    struct itimerval timer {};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// One-shot, no repeat; disarmed on every way out of the callback, exceptions included.
class CommandTimeout {
public:
    CommandTimeout() { ArmTimer(COMMAND_TIMEOUT_SECONDS); }
    ~CommandTimeout() { ArmTimer(0); }
    CommandTimeout(const CommandTimeout&) = delete;
    CommandTimeout& operator=(const CommandTimeout&) = delete;
};

void InstallTimeoutHandler() {
    struct sigaction action {};
    action.sa_handler = OrvCliProcessCtl::SignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

}  // namespace

std::vector<std::string> ArgsUtil::argsToVector(const int& argc, char** argv) {
    std::vector<std::string> words;
    if (argv == nullptr) {
        return words;
    }
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        words.emplace_back(argv[i]);
    }
    return words;
}

uint32_t OrvCliProcessCtl::MainExecuteProcess(const int& argc, char** argv) {
    std::vector<std::string> words = ArgsUtil::argsToVector(argc, argv);
    OrvCliParse& parser = OrvCliParse::GetInstance();
    parser.PrtHelp(words);
    if (parser.IsHelpPrinted()) {
        return 2;
    }
    uint32_t ret = parser.SdkCliParse(words);
    if (ret != 0) {
        return ret;
    }
    InstallTimeoutHandler();
    CommandTimeout timeout;
    return OrvCliSdkEcho::GetInstance().ExecuteCommand();
}

void OrvCliProcessCtl::SignalHandler(int signal) {
    if (signal == SIGALRM) {
        PrintTimeoutSignalSafe();
    }
    // _exit: exit-time destructors could wait on a lock the interrupted callback holds.
    _exit(signal);
}

}  // namespace orv::common
