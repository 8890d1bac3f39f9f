#ifndef ORV_ORVD_ACQUIRE_CPUSET_MOUNT_CPUSET_MOUNT_H
#define ORV_ORVD_ACQUIRE_CPUSET_MOUNT_CPUSET_MOUNT_H

#include <string>

namespace orv::sched::acquire {

// Whether the file system seen at dir, an absolute path without symlinks, by a mount table in the
// form of /proc/self/mountinfo, is a cgroup v1 hierarchy with the cpuset controller mounted at dir
// itself. The mount seen there is found as path lookup finds it, down the tree of parent ids from
// the root mount, whatever the order of the lines; with no root mount in the table, false.
bool IsCpusetHierarchyIn(const std::string& mountInfo, const std::string& dir);

// The same for path after resolving its symlinks; false when path does not resolve.
bool IsCpusetHierarchyAt(const std::string& mountInfo, const std::string& path);

// The same for the cgroup root of the cpuset files, by this process's own mount table.
bool CpusetHierarchyMounted();

}  // namespace orv::sched::acquire

#endif
