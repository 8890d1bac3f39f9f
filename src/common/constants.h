#ifndef ORV_COMMON_CONSTANTS_H
#define ORV_COMMON_CONSTANTS_H

#include <string>

namespace orv::common {

// Fixed locations shared by both programs; built from literals only.
inline const std::string SOCKET_DIR = "/var/run/orv";
inline const std::string SOCKET_PATH = "/var/run/orv/orv_uds.sock";
inline const std::string CPUSET_ROOT = "/sys/fs/cgroup/cpuset";
inline const std::string MACHINE_CGROUP_PATH = "/sys/fs/cgroup/cpuset/machine.slice";
// Beside the socket's directory, not in it: start-up may create that directory again, and a lock
// on a removed file excludes nobody.
inline const std::string DAEMON_LOCK_PATH = "/var/run/orvd.lock";
inline const std::string LOG_DIR = "/var/log/orv";
inline const std::string LOG_NAME = "orvd.log";
inline const std::string PROC_CMDLINE_PATH = "/proc/cmdline";
inline const std::string DYNAMIC_AFFINITY_CLUSTER_SCHED_PATH = "/proc/sys/kernel/dynamic_affinity_cluster_sched";
inline const std::string SCHED_UTIL_LOW_PCT_PATH = "/proc/sys/kernel/sched_util_low_pct";
inline const std::string DYNAMIC_AFFINITY_ENABLE = "dynamic_affinity=enable";
// Where the libvirt client library is loaded from; packagers may change it at configure time.
inline const std::string LIBVIRT_LIB_PATH = ORV_LIBVIRT_PATH;

}  // namespace orv::common

#endif
