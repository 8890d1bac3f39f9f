#ifndef SIMHOST_LAUNCHER_FIXTURE_H
#define SIMHOST_LAUNCHER_FIXTURE_H

#include <string>

#include "common/host_description.h"

namespace simhost {

struct FixtureOptions {
    std::string descriptionText;  // the host description as read
    std::string kitDir;           // directory holding the launcher, the stand-in libvirt builds and QEMU
    std::string libvirtVariant = "standard";
};

// Lays the simulated host over the real paths; the caller is already in a private mount namespace.
void BuildFixture(const HostDescription& host, const FixtureOptions& options);

// Sysfs topology files of a description, written below `cpuDir` and `nodeDir` (used also by the kit's tests).
void WriteTopology(const HostDescription& host, const std::string& cpuDir, const std::string& nodeDir);

}  // namespace simhost

#endif
