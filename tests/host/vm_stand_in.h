/*
 * Lets a test start a second copy of its own binary that shows a chosen command line and chosen
 * thread names in /proc. The parent forks and executes itself with the flag, the words and the
 * names; in the child a load-time constructor sees the flag and never returns, so main is not
 * reached. One pipe carries the report back: a thread id per line in the order of the names, then
 * "ready". The other pipe is the child's lifetime: the parent closes it, then reaps the child.
 */
#ifndef ORV_TESTS_UNIT_VM_STAND_IN_H
#define ORV_TESTS_UNIT_VM_STAND_IN_H

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::test {

// The unit-test binary doubles as a stand-in QEMU process: re-executed with this flag, it names
// one thread after each word that follows "--threads", reports their thread ids on standard
// output and lives until its standard input closes. Its command line is a real one in /proc.
inline constexpr char STAND_IN_FLAG[] = "--orv-stand-in-qemu";
inline constexpr char THREADS_FLAG[] = "--threads";

namespace standin {

inline std::atomic<int> namedThreads{0};
// Plain integers are enough: each thread fills its own slot before it raises namedThreads, and the
// main thread reads only after the count is complete. The size matches the limit of 64 in
// RunStandIn.
inline int32_t threadIds[64];

struct ThreadArg {
    const char* name;
    int index;
};

inline void* NamedThreadBody(void* raw) {
    auto* arg = static_cast<ThreadArg*>(raw);
    // A name longer than the kernel holds leaves the thread unnamed; -1 tells the main thread.
    const bool named = pthread_setname_np(pthread_self(), arg->name) == 0;
    threadIds[arg->index] = named ? static_cast<int32_t>(syscall(SYS_gettid)) : -1;
    namedThreads.fetch_add(1);
    // pause returns after a handled signal, so it is repeated to keep the thread listed until the
    // process exits.
    for (;;) {
        pause();
    }
    return nullptr;
}

inline std::vector<std::string> OwnCommandLine() {
    std::vector<std::string> words;
    int fd = open("/proc/self/cmdline", O_RDONLY);
    if (fd < 0) {
        return words;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    // Every argument ends in a NUL, so "a\0b c\0" gives "a" and "b c", and an empty argument stays
    // an empty word.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            words.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

[[noreturn]] inline void RunStandIn(const std::vector<std::string>& words) {
    static std::vector<ThreadArg> args;
    size_t first = 2;
    // The words before the first "--threads" are there only to be seen in the command line. In
    // {exe, flag, "-name", "x", "--threads", "CPU 0/KVM"} first stops at 4 and the names start at
    // 5.
    while (first < words.size() && words[first] != THREADS_FLAG) {
        ++first;
    }
    for (size_t i = first + 1; i < words.size() && args.size() < 64; ++i) {
        args.push_back(ThreadArg{words[i].c_str(), static_cast<int>(args.size())});
    }
    // Threads start only now that args is full: each gets a pointer to its element, which a
    // growing vector would move.
    for (auto& arg : args) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, NamedThreadBody, &arg) != 0) {
            _exit(1);
        }
    }
    while (namedThreads.load() != static_cast<int>(args.size())) {
        usleep(1000);
    }
    std::string report;
    for (size_t i = 0; i < args.size(); ++i) {
        if (threadIds[i] < 0) {
            _exit(1);  // without "ready" the parent refuses this stand-in
        }
        report += std::to_string(threadIds[i]) + "\n";
    }
    report += "ready\n";
    (void)!write(STDOUT_FILENO, report.data(), report.size());
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    _exit(0);
}

__attribute__((constructor)) inline void RunAsStandInWhenAsked() {
    const std::vector<std::string> words = OwnCommandLine();
    if (words.size() >= 2 && words[1] == STAND_IN_FLAG) {
        RunStandIn(words);
    }
}

}  // namespace standin

// A UUID text no other process on the machine names.
inline std::string RandomUuid() {
    std::random_device device;
    std::mt19937_64 gen(device());
    const char* hex = "0123456789abcdef";
    std::string uuid;
    for (int i = 0; i < 36; ++i) {
        uuid += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[gen() % 16];
    }
    return uuid;
}

// A running stand-in QEMU process; ends when the object goes out of scope.
class StandInQemu {
public:
    StandInQemu(const std::vector<std::string>& cmdlineWords, const std::vector<std::string>& threadNames) {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> words{exe, STAND_IN_FLAG};
        words.insert(words.end(), cmdlineWords.begin(), cmdlineWords.end());
        words.push_back(THREADS_FLAG);
        words.insert(words.end(), threadNames.begin(), threadNames.end());
        // These pointers lead into words, which must not change from here until the exec.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // Close-on-exec matters here: a child that kept the write end of its own input would never
        // see it close. The copies made by dup2 do not carry the flag.
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        // While the parent held this end too, a child that died early would leave ReadThreadIds
        // waiting instead of at end of file.
        close(fromChild[1]);
        stdin_ = toChild[1];
        if (pid_ < 0) {
            close(fromChild[0]);
            close(stdin_);
            throw std::runtime_error("fork failed");
        }
        try {
            ReadThreadIds(fromChild[0], threadNames.size());
        } catch (...) {
            close(fromChild[0]);
            // No destructor runs for an object whose constructor throws, so the child is ended
            // here.
            End();
            throw;
        }
        close(fromChild[0]);
    }

    ~StandInQemu() { End(); }

    StandInQemu(const StandInQemu&) = delete;
    StandInQemu& operator=(const StandInQemu&) = delete;

    int32_t Pid() const { return pid_; }
    int32_t Tid(size_t thread) const { return tids_.at(thread); }

private:
    void End() {
        // This must come before waitpid, as the child exits only when its input closes.
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    void ReadThreadIds(int fd, size_t count) {
        std::string text;
        char buf[256];
        ssize_t n;
        while (text.find("ready\n") == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        if (text.find("ready\n") == std::string::npos) {
            throw std::runtime_error("stand-in did not start");
        }
        // With count 2, "101\n102\nready\n" gives 101 and 102. A count above the ids reported
        // reaches "ready", where stoi throws.
        size_t start = 0;
        for (size_t i = 0; i < count; ++i) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                throw std::runtime_error("stand-in did not start");
            }
            tids_.push_back(std::stoi(text.substr(start, end - start)));
            start = end + 1;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::vector<int32_t> tids_;
};

}  // namespace orv::test

#endif
