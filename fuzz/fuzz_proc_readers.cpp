// The /proc readers (process command lines, thread names) on arbitrary text. Runs inside the
// simulated host: a thread of this process carries the input's thread name, and a child
// process's command line is rewritten in place to the input's command-line text.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"

using orv::sched::acquire::ProcHelper;
using orv::sched::acquire::ThreadIdMap;

namespace {

constexpr size_t ARG_AREA = 4096;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A thread that only carries a name: the one a vCPU or IO thread of QEMU would have.
class NamedThread {
public:
    NamedThread() : thread_([this] { Run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return tid_ != 0; });
    }
    ~NamedThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_one();
        thread_.join();
    }
    pid_t Tid() const { return tid_; }
    void Name(const std::string& name) {
        std::ofstream comm("/proc/self/task/" + std::to_string(tid_) + "/comm");
        comm << name;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        tid_ = ::gettid();
        started_.notify_one();
        stopped_.wait(lock, [this] { return stop_; });
    }
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable stopped_;
    pid_t tid_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// A child whose argument area the harness overwrites through /proc/<pid>/mem.
class CommandLineHolder {
public:
    CommandLineHolder() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string zeros(ARG_AREA, '0');
            ::execl("/bin/sleep", "sleep", "100000", zeros.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ORV_FUZZ_CHECK(pid_ > 0);
        // Wait until the exec is done: the command line then shows the placeholder.
        while (ReadWhole(ProcDir() + "/cmdline").find("100000") == std::string::npos) {
            ::usleep(1000);
        }
        ReadArgArea();
        mem_ = ::open((ProcDir() + "/mem").c_str(), O_RDWR);
        ORV_FUZZ_CHECK(mem_ >= 0);
    }
    ~CommandLineHolder() {
        ::close(mem_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }
    // The text fills the area up to its last byte, which stays NUL: the kernel then shows exactly it.
    void Show(const std::string& text) {
        std::string area(argEnd_ - argStart_, '\0');
        area.replace(0, std::min(text.size(), area.size() - 1), text.substr(0, area.size() - 1));
        ORV_FUZZ_CHECK(::pwrite(mem_, area.data(), area.size(), static_cast<off_t>(argStart_)) ==
                       static_cast<ssize_t>(area.size()));
    }

private:
    std::string ProcDir() const { return "/proc/" + std::to_string(pid_); }
    void ReadArgArea() {
        std::string stat = ReadWhole(ProcDir() + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // Fields 48 and 49 of stat; the split starts at field 3.
        for (int number = 3; number <= 49 && fields >> field; ++number) {
            if (number == 48) {
                argStart_ = std::stoull(field);
            }
            if (number == 49) {
                argEnd_ = std::stoull(field);
            }
        }
        ORV_FUZZ_CHECK(argEnd_ > argStart_);
    }
    pid_t pid_ = -1;
    int mem_ = -1;
    unsigned long long argStart_ = 0;
    unsigned long long argEnd_ = 0;
};

NamedThread* g_thread = nullptr;
CommandLineHolder* g_holder = nullptr;

void CheckThreadsAreOurs(const ThreadIdMap& found) {
    for (const auto& [number, tid] : found) {
        ORV_FUZZ_CHECK(tid == g_thread->Tid());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::RequireSimulatedHost("fuzz_proc_readers");
    g_thread = new NamedThread();
    g_holder = new CommandLineHolder();
    return 0;
}

// Input: a thread name, a command line and a UUID to look for, separated by NUL bytes
// (the command line keeps any further NUL bytes, as /proc shows them between arguments).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts = orv::fuzz::SplitWords(data, size, 2);
    parts.resize(2);
    const std::string name = parts[0];
    std::string rest = parts[1];
    size_t lastNul = rest.rfind('\0');
    std::string uuid = lastNul == std::string::npos ? "" : rest.substr(lastNul + 1);
    std::string cmdline = lastNul == std::string::npos ? rest : rest.substr(0, lastNul);

    g_thread->Name(name);
    ThreadIdMap vcpus;
    ProcHelper::GetVcpuList(::getpid(), vcpus);
    CheckThreadsAreOurs(vcpus);
    ThreadIdMap ioThreads;
    ProcHelper::GetIOThreads(::getpid(), ioThreads);
    CheckThreadsAreOurs(ioThreads);

    g_holder->Show(cmdline);
    if (uuid.empty()) {
        return 0;  // the daemon never looks for an empty UUID
    }
    orv::sched::acquire::Uuid2PidMap pids;
    ProcHelper::GetInstance().GetVmProcList({uuid}, pids);
    for (const auto& [found, pid] : pids) {
        ORV_FUZZ_CHECK(found == uuid);
        ORV_FUZZ_CHECK(ReadWhole("/proc/" + std::to_string(pid) + "/cmdline").find(uuid) != std::string::npos);
    }
    return 0;
}
