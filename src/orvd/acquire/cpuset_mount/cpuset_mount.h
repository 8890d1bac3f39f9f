#ifndef ORV_ORVD_ACQUIRE_CPUSET_MOUNT_CPUSET_MOUNT_H
#define ORV_ORVD_ACQUIRE_CPUSET_MOUNT_CPUSET_MOUNT_H

#include <string>

namespace orv::sched::acquire {

// Whether the file system seen at dir, by a mount table in the form of /proc/self/mountinfo, is a
// cgroup v1 hierarchy with the cpuset controller mounted at dir itself. The last mount at dir or
// at a directory above it is the one seen there.
bool IsCpusetHierarchyIn(const std::string& mountInfo, const std::string& dir);

// The same for the cgroup root of the cpuset files, by this process's own mount table.
bool CpusetHierarchyMounted();

}  // namespace orv::sched::acquire

#endif
