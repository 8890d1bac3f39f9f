#ifndef SIMHOST_LAUNCHER_FIXTURE_H
#define SIMHOST_LAUNCHER_FIXTURE_H

#include <stdexcept>
#include <string>

#include "common/host_description.h"

namespace simhost {

// The machine lacks what a run against the real libvirt needs; the run is then skipped.
struct NoSystemLibvirt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FixtureOptions {
    std::string descriptionText;  // the host description as read
    std::string kitDir;           // directory holding the launcher, the stand-in libvirt builds and QEMU
    std::string libvirtVariant = "standard";
};

// Lays the simulated host over the real paths; the caller is already in a private mount namespace.
// Variant "system" keeps the machine's libvirt client, cgroup tree and /run entries.
void BuildFixture(const HostDescription& host, const FixtureOptions& options);
// /proc/cmdline and the kernel tunables, laid over the /proc mounted in the caller's namespace.
void BuildProcFixture(const HostDescription& host);

// Sysfs topology files of a description, written below `cpuDir` and `nodeDir` (used also by the kit's tests).
void WriteTopology(const HostDescription& host, const std::string& cpuDir, const std::string& nodeDir);

}  // namespace simhost

#endif
