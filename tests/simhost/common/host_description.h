#ifndef SIMHOST_COMMON_HOST_DESCRIPTION_H
#define SIMHOST_COMMON_HOST_DESCRIPTION_H

#include <map>
#include <set>
#include <string>

namespace simhost {

struct ClusterDescription {
    int id = 0;
    int node = 0;
    std::set<int> cpus;
};

// One simulated host, read from a text file of tests/simhost/hosts (format in README.md).
struct HostDescription {
    std::map<int, ClusterDescription> clusters;  // by cluster id
    int threadsPerCore = 1;
    std::set<int> offline;
    std::string cmdline;
    bool tunables = false;       // /proc/sys/kernel/{sched_util_low_pct,dynamic_affinity_cluster_sched}
    bool preferredCpus = false;  // cpuset.preferred_cpus beside each cpuset.cpus of a VM

    std::set<int> AllCpus() const;
    std::set<int> OnlineCpus() const;
    std::set<int> NodeCpus(int node, bool onlineOnly) const;
    std::set<int> Nodes() const;
    const ClusterDescription& ClusterOf(int cpu) const;
    // CPUs of the core of an online CPU (consecutive runs of threadsPerCore within its cluster), online ones only.
    std::set<int> ThreadSiblings(int cpu) const;
};

// Throws std::runtime_error with the file name and line number on a malformed description.
HostDescription ParseHostDescription(const std::string& text, const std::string& origin);
HostDescription LoadHostDescription(const std::string& path);

}  // namespace simhost

#endif
