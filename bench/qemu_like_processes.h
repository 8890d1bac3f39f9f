#ifndef ORV_BENCH_QEMU_LIKE_PROCESSES_H
#define ORV_BENCH_QEMU_LIKE_PROCESSES_H

// Processes that look to a /proc walk like the QEMU processes libvirt starts: the command line
// is as long as a real guest's (a few kilobytes, the UUID after the machine options) and the
// threads carry QEMU's names. The benchmark binary re-executes itself under QEMU's program name
// to play one; thousands start in seconds because no simulated VM record is made for them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::bench {

// Serves both as the first argument given to execv and as the word the constructor compares, so
// the two sides agree by sharing it. No file needs to exist at this path, since /proc/self/exe is
// what gets executed.
inline constexpr char QEMU_PROGRAM[] = "/usr/bin/qemu-system-x86_64";
inline constexpr int READY_FD = 3;

// A UUID text made from a number, so that runs are repeatable.
inline std::string NumberedUuid(uint64_t n) {
    // The added 100000000000 keeps the last group at twelve digits without padding: n = 5 gives
    // 100000000005. With the 24-character prefix that makes the 36 characters UuidAfterOption cuts
    // out.
    std::string tail = std::to_string(100000000000ULL + n);
    return "6c1b5b0e-0000-4000-8000-" + tail.substr(tail.size() - 12);
}

// The command line libvirt gives a small q35 guest with one disk, one NIC and a console.
inline std::vector<std::string> QemuCommandLine(const std::string& name, const std::string& uuid, int vcpus) {
    const std::string n = std::to_string(vcpus);
    const std::string dir = "/var/lib/libvirt/qemu/domain-" + name;
    // The option and its UUID must stay separate, adjacent words: in /proc they become "-uuid", a
    // NUL and the 36 characters, which is the pattern UuidAfterOption searches for.
    std::vector<std::string> words = {
        QEMU_PROGRAM,
        "-name",
        "guest=" + name + ",debug-threads=on",
        "-S",
        "-object",
        R"({"qom-type":"secret","id":"masterKey0","format":"raw","file":")" + dir + R"(/master-key.aes"})",
        "-machine",
        "pc-q35-7.2,usb=off,vmport=off,dump-guest-core=off,memory-backend=pc.ram",
        "-accel",
        "kvm",
        "-cpu",
        "host,migratable=on",
        "-m",
        "4096",
        "-object",
        R"({"qom-type":"memory-backend-ram","id":"pc.ram","size":4294967296})",
        "-overcommit",
        "mem-lock=off",
        "-smp",
        n + ",sockets=" + n + ",cores=1,threads=1",
        "-uuid",
        uuid,
        "-no-user-config",
        "-nodefaults",
        "-chardev",
        "socket,id=charmonitor,fd=30,server=on,wait=off",
        "-mon",
        "chardev=charmonitor,id=monitor,mode=control",
        "-rtc",
        "base=utc,driftfix=slew",
        "-global",
        "kvm-pit.lost_tick_policy=delay",
        "-no-hpet",
        "-no-shutdown",
        "-global",
        "ICH9-LPC.disable_s3=1",
        "-global",
        "ICH9-LPC.disable_s4=1",
        "-boot",
        "strict=on"};
    // These ports provide the buses pci.1 to pci.6 that the devices below name. Port 3, for
    // example, gets "port":18, chassis 3, id pci.3 and address 0x2.0x3.
    for (int port = 1; port <= 6; ++port) {
        const std::string p = std::to_string(port);
        words.push_back("-device");
        words.push_back(R"({"driver":"pcie-root-port","port":)" + std::to_string(port + 15) + R"(,"chassis":)" + p +
                        R"(,"id":"pci.)" + p + R"(","bus":"pcie.0","addr":"0x2.0x)" + p + "\"}");
    }
    const std::vector<std::string> tail = {
        "-device",
        R"({"driver":"qemu-xhci","p2":15,"p3":15,"id":"usb","bus":"pci.2","addr":"0x0"})",
        "-device",
        R"({"driver":"virtio-serial-pci","id":"virtio-serial0","bus":"pci.3","addr":"0x0"})",
        "-blockdev",
        R"({"driver":"file","filename":"/var/lib/libvirt/images/)" + name +
            R"(.qcow2","node-name":"libvirt-1-storage","auto-read-only":true,"discard":"unmap"})",
        "-blockdev",
        R"({"node-name":"libvirt-1-format","read-only":false,"driver":"qcow2","file":"libvirt-1-storage"})",
        "-device",
        R"({"driver":"virtio-blk-pci","bus":"pci.4","addr":"0x0","drive":"libvirt-1-format","id":"virtio-disk0","bootindex":1})",
        "-netdev",
        R"({"type":"tap","fd":"32","vhost":true,"vhostfd":"34","id":"hostnet0"})",
        "-device",
        R"({"driver":"virtio-net-pci","netdev":"hostnet0","id":"net0","mac":"52:54:00:3b:9e:11","bus":"pci.1","addr":"0x0"})",
        "-chardev",
        "pty,id=charserial0",
        "-device",
        R"({"driver":"isa-serial","chardev":"charserial0","id":"serial0","index":0})",
        "-chardev",
        "socket,id=charchannel0,fd=29,server=on,wait=off",
        "-device",
        R"({"driver":"virtserialport","bus":"virtio-serial0.0","nr":1,"chardev":"charchannel0","id":"channel0","name":"org.qemu.guest_agent.0"})",
        "-audiodev",
        R"({"id":"audio1","driver":"none"})",
        "-vnc",
        "127.0.0.1:0,audiodev=audio1",
        "-device",
        R"({"driver":"virtio-vga","id":"video0","max_outputs":1,"bus":"pcie.0","addr":"0x1"})",
        "-device",
        R"({"driver":"virtio-balloon-pci","id":"balloon0","bus":"pci.5","addr":"0x0"})",
        "-object",
        R"({"qom-type":"rng-random","id":"objrng0","filename":"/dev/urandom"})",
        "-device",
        R"({"driver":"virtio-rng-pci","rng":"objrng0","id":"rng0","bus":"pci.6","addr":"0x0"})",
        "-sandbox",
        "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny",
        "-msg",
        "timestamp=on"};
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
}

namespace qemu_like {

// pause returns once a signal handler has run, so the loop is what keeps the thread from ending.
inline void* Idle(void*) {
    for (;;) {
        pause();
    }
    return nullptr;
}

// Splits at the NUL that ends each argument: "a\0bc\0" gives "a" and "bc". Empty arguments stay as
// empty words. If /proc cannot be read the list is empty, and the constructor then lets the
// program start normally.
inline std::vector<std::string> OwnCommandLine() {
    std::vector<std::string> words;
    const int fd = open("/proc/self/cmdline", O_RDONLY);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        words.push_back(text.substr(start, end - start));
    }
    return words;
}

// Names the threads as QEMU does, reports readiness on READY_FD and waits for SIGTERM.
[[noreturn]] inline void Run(const std::vector<std::string>& words) {
    int vcpus = 1;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-smp") {
            // stoi stops at the first comma, so "4,sockets=4,cores=1,threads=1" yields 4.
            vcpus = std::stoi(words[i + 1]);
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread exists, because new threads inherit the mask and sigwait needs the
    // signal blocked. A SIGTERM that arrives before sigwait is reached stays pending instead of
    // being lost.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Linux allows 15 characters in a thread name, and "IO mon_iothread" uses all of them; a
    // longer one makes pthread_setname_np fail and the process exit. FloorScan counts neither of
    // these two, only names starting with "CPU ".
    std::vector<std::string> names = {"call_rcu", "IO mon_iothread"};
    for (int v = 0; v < vcpus; ++v) {
        names.push_back("CPU " + std::to_string(v) + "/KVM");
    }
    for (const auto& name : names) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, Idle, nullptr) != 0 || pthread_setname_np(thread, name.c_str()) != 0) {
            _exit(1);
        }
    }
    const char byte = 'r';
    // Sent after the last thread is named, so a scan that begins once Start returns sees the full
    // set.
    if (write(READY_FD, &byte, 1) != 1) {
        _exit(1);
    }
    close(READY_FD);
    int sig = 0;
    sigwait(&stop, &sig);
    _exit(0);
}

__attribute__((constructor)) inline void RunWhenStartedAsQemu() {
    const std::vector<std::string> words = OwnCommandLine();
    if (!words.empty() && words[0] == QEMU_PROGRAM) {
        Run(words);
    }
}

}  // namespace qemu_like

// Running QEMU-like processes; the i-th names NumberedUuid(i) and has 1, 2, 4 or 8 vCPUs in turn.
class QemuLikeProcesses {
public:
    QemuLikeProcesses() = default;
    ~QemuLikeProcesses() { Resize(0); }
    // A copy would signal and wait for the same pids a second time.
    QemuLikeProcesses(const QemuLikeProcesses&) = delete;
    QemuLikeProcesses& operator=(const QemuLikeProcesses&) = delete;

    // Index 6 gives 1 << 2, so 4 vCPUs; four consecutive processes have 15 together.
    static int VcpusOf(size_t index) { return 1 << (index % 4); }

    // Grows or shrinks to exactly `count` running processes.
    void Resize(size_t count) {
        // Removing from the back keeps the running indices at 0 to size - 1, which Uuids and the
        // next Start rely on. Waiting for each process also removes its zombie, which would
        // otherwise still have a /proc entry.
        while (pids_.size() > count) {
            kill(pids_.back(), SIGTERM);
            waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
        }
        while (pids_.size() < count) {
            Start(pids_.size());
        }
    }

    std::vector<std::string> Uuids() const {
        std::vector<std::string> uuids;
        for (size_t i = 0; i < pids_.size(); ++i) {
            uuids.push_back(NumberedUuid(i));
        }
        return uuids;
    }

private:
    void Start(size_t index) {
        std::vector<std::string> words =
            QemuCommandLine("bench" + std::to_string(index), NumberedUuid(index), VcpusOf(index));
        // These pointers refer into the strings of `words`, which must stay unchanged until execv.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The duplicate at READY_FD lacks the close-on-exec flag and so survives execv, unlike
            // the descriptors pipe2 made.
            dup2(ready[1], READY_FD);
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        // With the parent's write end closed, a child that dies early makes the read return 0
        // rather than block.
        close(ready[1]);
        char byte = 0;
        const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!started) {
            throw std::runtime_error("QEMU-like process did not start");
        }
        pids_.push_back(pid);
    }

    std::vector<pid_t> pids_;
};

}  // namespace orv::bench

#endif
