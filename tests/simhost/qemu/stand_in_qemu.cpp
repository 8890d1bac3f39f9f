// A stand-in for a QEMU guest process: nothing runs in it, but its command line and thread
// names are those QEMU gives a guest, so procfs shows what it shows for a real one.
//
//   simhost_qemu -name guest=NAME,debug-threads=on -uuid UUID -smp N
//                [-object iothread,id=iothreadK]... [-simhost-ready-fd FD]
//
// Threads: "CPU <n>/KVM" per vCPU, "IO iothread<K>" per IO thread, plus QEMU's own
// "IO mon_iothread" and "call_rcu". It writes one byte to the ready descriptor once every
// thread carries its name, and ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    int vcpus = 1;
    std::vector<int> ioThreads;
    int readyFd = -1;
};

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "simhost_qemu: %s\n", message.c_str());
    std::exit(2);
}

int ParsePositive(const std::string& text, const char* what) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 100000) {
        Fail(std::string("bad ") + what + " '" + text + "'");
    }
    return static_cast<int>(value);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            Fail("option " + arg + " needs a value");
        }
        std::string value = argv[++i];
        if (arg == "-smp") {
            options.vcpus = ParsePositive(value.substr(0, value.find(',')), "vCPU count");
        } else if (arg == "-object") {
            const std::string prefix = "iothread,id=iothread";
            if (value.rfind(prefix, 0) != 0) {
                Fail("unsupported object '" + value + "'");
            }
            options.ioThreads.push_back(ParsePositive(value.substr(prefix.size()), "IO thread id"));
        } else if (arg == "-simhost-ready-fd") {
            options.readyFd = ParsePositive(value, "descriptor");
        } else if (arg != "-name" && arg != "-uuid") {
            Fail("unknown option " + arg);
        }
    }
    return options;
}

void* Idle(void*) {
    for (;;) {
        ::pause();
    }
    return nullptr;
}

void StartNamedThread(const std::string& name) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, Idle, nullptr) != 0) {
        Fail("cannot start thread " + name);
    }
    // The kernel keeps 15 characters; QEMU's names fit ("CPU 9999/KVM", "IO iothread999").
    if (::pthread_setname_np(thread, name.substr(0, 15).c_str()) != 0) {
        Fail("cannot name thread " + name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    StartNamedThread("call_rcu");
    StartNamedThread("IO mon_iothread");
    for (int id : options.ioThreads) {
        StartNamedThread("IO iothread" + std::to_string(id));
    }
    for (int n = 0; n < options.vcpus; ++n) {
        StartNamedThread("CPU " + std::to_string(n) + "/KVM");
    }
    if (options.readyFd >= 0) {
        char byte = 'r';
        if (::write(options.readyFd, &byte, 1) != 1) {
            Fail("cannot report readiness");
        }
        ::close(options.readyFd);
    }
    int sig = 0;
    ::sigwait(&stop, &sig);
    return 0;
}
