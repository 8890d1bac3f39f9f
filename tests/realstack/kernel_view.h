#ifndef ORV_TESTS_REALSTACK_KERNEL_VIEW_H
#define ORV_TESTS_REALSTACK_KERNEL_VIEW_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

// What the kernel itself says about processes and threads: the verdict of the real-stack tests.
namespace orv::realstack {

using CpuSet = std::set<int>;

// "0-2,5" -> {0, 1, 2, 5}; the kernel's list form. An empty or malformed text gives the empty set.
CpuSet ParseCpuList(const std::string& text);
std::string FormatCpuSet(const CpuSet& cpus);

// A field of /proc/<pid>/task/<tid>/status without its name and blanks, "" when absent.
std::string ThreadStatusField(pid_t pid, pid_t tid, const std::string& field);

// The CPUs the kernel lets the thread run on (Cpus_allowed_list).
CpuSet AllowedCpus(pid_t pid, pid_t tid);

// Every thread of the process: thread id -> name (comm).
std::map<pid_t, std::string> ThreadNames(pid_t pid);

bool ThreadExists(pid_t pid, pid_t tid);

// A process that still runs: present in /proc and not a zombie.
bool ProcessRuns(pid_t pid);

}  // namespace orv::realstack

#endif
