#include "launcher/run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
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
        return SuperviseCommand(options.command, env);
    } catch (const std::exception& e) {
        std::cerr << "simhost: cannot lay the simulated host: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace simhost
