#include "launcher/run_command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "common/host_description.h"
#include "common/paths.h"
#include "common/text.h"
#include "launcher/fixture.h"
#include "launcher/mounts.h"
#include "launcher/supervise.h"

#ifndef SIMHOST_HOSTS_DIR
#define SIMHOST_HOSTS_DIR ""
#endif

namespace simhost {

namespace {

constexpr int kExitUsage = 2;

struct RunOptions {
    std::string host;
    std::string libvirt = "standard";
    std::vector<std::string> command;
};

// A bare name is looked up among the kit's host descriptions.
std::string ResolveHostPath(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 || name.find('/') != std::string::npos) {
        return name;
    }
    return std::string(SIMHOST_HOSTS_DIR) + "/" + name;
}

RunOptions ParseRunOptions(const std::vector<std::string>& args) {
    RunOptions options;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if ((args[i] == "--host" || args[i] == "--libvirt") && i + 1 < args.size()) {
            (args[i] == "--host" ? options.host : options.libvirt) = args[i + 1];
            ++i;
            continue;
        }
        throw std::invalid_argument("unexpected argument '" + args[i] + "'");
    }
    if (options.host.empty() || i + 1 >= args.size()) {
        throw std::invalid_argument("usage: simhost run --host DESCRIPTION [--libvirt VARIANT] -- COMMAND...");
    }
    options.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    return options;
}

std::string KitDir() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        throw std::runtime_error("cannot find the launcher's own path");
    }
    std::string self(buffer, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

int ExitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// The first child is the init of a fresh PID namespace with its own /proc: the host's processes
// are the only ones its programs see, and when it ends the kernel ends every one of them (also
// when the launcher itself is killed: the init dies with it).
int RunInPidNamespace(const HostDescription& host, const std::vector<std::string>& command,
                      const std::vector<std::string>& env) {
    int ownPidNamespace = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (ownPidNamespace < 0 || ::unshare(CLONE_NEWPID) != 0) {
        std::cerr << "simhost: skipped: no private PID namespace: " << std::strerror(errno) << "\n";
        return kExitSkipped;
    }
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&forwarded, sig);
    }
    ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
    pid_t init = ::fork();
    if (init < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        try {
            // The new /proc goes into a mount namespace of the init's own (a copy of the private one):
            // the launcher keeps the machine's /proc, where its own process is.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                throw std::runtime_error(std::string("cannot mount /proc: ") + std::strerror(errno));
            }
            BuildProcFixture(host);
            ::_exit(SuperviseCommand(command, env));
        } catch (const std::exception& e) {
            std::cerr << "simhost: cannot lay the simulated host: " << e.what() << "\n";
            ::_exit(1);
        }
    }
    // Later children of the launcher (a sanitizer's helper threads at exit, say) stay out of the
    // new namespace, which refuses them once its init has ended.
    if (::setns(ownPidNamespace, CLONE_NEWPID) != 0) {
        std::cerr << "simhost: cannot return to the machine's PID namespace: " << std::strerror(errno) << "\n";
    }
    ::close(ownPidNamespace);
    for (;;) {
        siginfo_t info{};
        timespec tick{0, 200 * 1000000L};
        int sig = ::sigtimedwait(&forwarded, &info, &tick);
        if (sig > 0 && sig != SIGCHLD) {
            ::kill(init, sig);
        }
        int status = 0;
        if (::waitpid(init, &status, WNOHANG) == init) {
            return ExitCode(status);
        }
    }
}

}  // namespace

int RunLauncher(const std::vector<std::string>& args) {
    RunOptions options;
    HostDescription host;
    FixtureOptions fixture;
    try {
        options = ParseRunOptions(args);
        std::string path = ResolveHostPath(options.host);
        fixture.descriptionText = ReadFile(path);
        host = ParseHostDescription(fixture.descriptionText, path);
        fixture.kitDir = KitDir();
        fixture.libvirtVariant = options.libvirt;
    } catch (const std::exception& e) {
        std::cerr << "simhost: " << e.what() << "\n";
        return kExitUsage;
    }
    if (::geteuid() != 0) {
        std::cerr << "simhost: skipped: the simulated host needs root\n";
        return kExitSkipped;
    }
    try {
        EnterPrivateMountNamespace();
    } catch (const NamespaceUnavailable& e) {
        std::cerr << "simhost: skipped: no private mount namespace: " << e.what() << "\n";
        return kExitSkipped;
    }
    try {
        BuildFixture(host, fixture);
        const char* path = std::getenv("PATH");
        std::vector<std::string> env{std::string("PATH=") + kBinDir + ":" + (path ? path : "/usr/bin:/bin")};
        if (options.libvirt != "system") {
            return RunInPidNamespace(host, options.command, env);
        }
        // The real libvirt's guests run outside: the machine's processes stay in view.
        BuildProcFixture(host);
        return SuperviseCommand(options.command, env);
    } catch (const NoSystemLibvirt& e) {
        std::cerr << "simhost: skipped: " << e.what() << "\n";
        return kExitSkipped;
    } catch (const std::exception& e) {
        std::cerr << "simhost: cannot lay the simulated host: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace simhost
