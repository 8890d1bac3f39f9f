#ifndef SIMHOST_COMMON_PATHS_H
#define SIMHOST_COMMON_PATHS_H

namespace simhost {

// Inside `simhost run` only: the kit's state, shared by the launcher, the controller,
// the test-support library and the stand-in libvirt. /run is a private tmpfs there.
inline constexpr const char* kStateDir = "/run/simhost";
inline constexpr const char* kBinDir = "/run/simhost/bin";
inline constexpr const char* kHostFile = "/run/simhost/host";  // copy of the host description
// Present when the run uses the machine's libvirt: its VMs are real, the controller stays out.
inline constexpr const char* kSystemLibvirtMarker = "/run/simhost/system-libvirt";
inline constexpr const char* kCpusetRoot = "/sys/fs/cgroup/cpuset";
inline constexpr const char* kMachineSlice = "/sys/fs/cgroup/cpuset/machine.slice";
// Where the build told orvd to load libvirt from: the stand-in library goes there.
inline constexpr const char* kLibvirtPath = SIMHOST_LIBVIRT_PATH;

}  // namespace simhost

#endif
