/*
 * Builds hand-made VMs for the host tests and checks the scheduler's bookkeeping after they are
 * placed. A test feeds VmInfo values from MakeVm to a SchedModel, whose using-declarations make
 * inherited members reachable, then passes it to ExpectModelConsistent. That check recomputes the
 * slot bitmaps from the groups and compares them with the stored ones, so it relies on no counter
 * the scheduler keeps. The scheduler's settings are process-wide statics, which is why
 * SchedArgsGuard saves and restores them around a test.
 */
#ifndef ORV_TESTS_HOST_SCHED_TEST_SUPPORT_H
#define ORV_TESTS_HOST_SCHED_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/vm_info.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "util/dynamic_bitset.h"

namespace orv::test {

// A scheduler of its own per test, with its model open to inspection.
class SchedModel : public sched::ClusterSched {
public:
    using ClusterSched::compactionCount;
    using ClusterSched::domainMap;
    using ClusterSched::emulatorNeedAssignVms;
    using ClusterSched::entityMap;
    using ClusterSched::groupMap;
    using ClusterSched::ioThreadNeedAssignVms;
    using ClusterSched::numaClusterMap;
    using ClusterSched::overProvision;
    using ClusterSched::stateMutex_;
};

// Settings the scheduler reads, put back after each test.
class SchedArgsGuard {
public:
    // The values are copied at construction, so the guard must exist before a test changes a
    // setting; as a fixture member it is built before the test body runs.
    SchedArgsGuard() : smt(sched::Args::smt), policy(sched::Args::schedPolicy), skipped(sched::Args::skippedCPUSet) {}
    ~SchedArgsGuard() {
        sched::Args::smt = smt;
        sched::Args::schedPolicy = policy;
        sched::Args::skippedCPUSet = skipped;
    }

private:
    bool smt;
    std::string policy;
    std::string skipped;
};

// The mask is MAX_CPU_NUM wide whatever CPUs are given, so masks made here can be compared with
// each other.
inline common::DynamicBitset HostMask(const std::set<uint16_t>& cpus) {
    return common::Bitset::GenDynamicBitsetByCpuSet(sched::acquire::CpuHelper::MAX_CPU_NUM, cpus);
}

// Both ends are included: CpuRange(4, 9) gives the six CPUs 4 to 9. A first above last gives an
// empty set.
inline std::set<uint16_t> CpuRange(uint16_t first, uint16_t last) {
    std::set<uint16_t> cpus;
    for (uint16_t cpu = first; cpu <= last; ++cpu) {
        cpus.insert(cpu);
    }
    return cpus;
}

// NUMA nodes of some CPUs, as discovery reports them for a vCPU's pinning.
inline std::set<uint16_t> NodesOf(const std::set<uint16_t>& cpus) {
    const auto cpuToNode = sched::acquire::CpuHelper::GetInstance().GetCpu2NumaIdMap();
    std::set<uint16_t> nodes;
    for (uint16_t cpu : cpus) {
        // A CPU the map does not know is left out, so the result can be empty. CPUs of one node
        // collapse into one entry: with CPUs 0-9 on node 0 and 10-15 on node 1, CPUs 8 to 11 give
        // {0, 1}.
        const auto node = cpuToNode.find(cpu);
        if (node != cpuToNode.end()) {
            nodes.insert(node->second);
        }
    }
    return nodes;
}

// A running VM as discovery hands it over: vCPU v has thread firstTid + v and the pinning vcpuCpus[v].
inline common::VmInfo MakeVm(const std::string& uuid, const std::vector<std::set<uint16_t>>& vcpuCpus, int32_t firstTid,
                             int32_t pid = 0) {
    common::VmInfo vm;
    vm.uuid = uuid;
    vm.name = "vm-" + uuid;
    vm.pid = pid;
    for (size_t v = 0; v < vcpuCpus.size(); ++v) {
        // The index in the vector becomes the vCPU id, so ids run from 0 without gaps; operator[]
        // creates the entry that the next lines fill.
        common::VcpuInfo& vcpu = vm.vcpuMap[static_cast<uint16_t>(v)];
        vcpu.tid = firstTid + static_cast<int32_t>(v);
        vcpu.numaIds = NodesOf(vcpuCpus[v]);
        vcpu.cpuMap = HostMask(vcpuCpus[v]);
    }
    return vm;
}

// Gives each vCPU the same pinning and leaves the pid at 0. Thread ids run upwards from firstTid,
// so VMs sharing a model need starting values far enough apart.
inline common::VmInfo MakeVm(const std::string& uuid, size_t vcpus, const std::set<uint16_t>& cpus, int32_t firstTid) {
    return MakeVm(uuid, std::vector<std::set<uint16_t>>(vcpus, cpus), firstTid);
}

// The model's invariants: every group is listed by its domain, by its layer and by groupMap, or by
// none; a layer's bitmap is its skipped slots plus its groups' slots, groups never overlap, and
// freeCpuNum counts the rest; every entity sits in exactly one group.
inline void ExpectModelConsistent(SchedModel& sched, const std::vector<common::DynamicBitset>& skippedByCluster = {}) {
    std::set<std::string> listedByDomains;
    for (const auto& [key, domain] : sched.domainMap) {
        // The key is derived again from the domain's own uuid and node, which catches an entry
        // stored under another domain's key.
        EXPECT_EQ(key, common::DomainKey(domain.uuid, domain.numaId));
        for (const std::string& id : domain.groups) {
            listedByDomains.insert(id);
            EXPECT_EQ(sched.groupMap.count(id), 1U) << "domain " << key << " lists unknown group " << id;
        }
    }
    std::set<std::string> listedByLayers;
    for (auto& [numaId, clusters] : sched.numaClusterMap) {
        for (auto& [clusterId, cluster] : clusters) {
            for (size_t layerId = 0; layerId < cluster.layers.size(); ++layerId) {
                const common::ClusterLayer& layer = cluster.layers[layerId];
                common::DynamicBitset expected(layer.usedBitmap.size());
                // The list is indexed by cluster id. Clusters past its end, which means all of
                // them with the default argument, are expected to have no skipped slots.
                if (clusterId < skippedByCluster.size()) {
                    expected = skippedByCluster[clusterId];
                }
                const size_t skipped = expected.count();  // slots of skipped CPUs start out taken
                uint16_t inGroups = 0;
                for (const std::string& id : layer.groups) {
                    listedByLayers.insert(id);
                    const auto group = sched.groupMap.find(id);
                    // A failed ASSERT leaves the function here, because the lines below read
                    // through the iterator.
                    ASSERT_NE(group, sched.groupMap.end()) << "layer lists unknown group " << id;
                    EXPECT_EQ(group->second.clusterId, clusterId);
                    for (int32_t slot = group->second.start; slot < group->second.start + group->second.nrCpus;
                         ++slot) {
                        // The bound is asserted before the slot is tested or set, since both need
                        // an index inside the bitmap.
                        ASSERT_LT(static_cast<size_t>(slot), expected.size()) << id << " runs past its cluster";
                        EXPECT_FALSE(expected.test(static_cast<size_t>(slot))) << id << " overlaps at slot " << slot;
                        expected.set(static_cast<size_t>(slot));
                    }
                    inGroups = static_cast<uint16_t>(inGroups + group->second.nrCpus);
                }
                EXPECT_EQ(layer.usedBitmap, expected) << "cluster " << clusterId;
                // With six CPUs, nothing skipped and groups of 2 and 3 slots, one free CPU must
                // remain.
                EXPECT_EQ(layer.freeCpuNum, layer.cpuNum - skipped - inGroups) << "cluster " << clusterId;
            }
        }
    }
    std::set<std::string> inGroupMap;
    std::map<int32_t, int> groupsOfThread;
    for (const auto& [id, group] : sched.groupMap) {
        inGroupMap.insert(id);
        for (int32_t pid : group.entityPids) {
            EXPECT_EQ(sched.entityMap.count(pid), 1U) << "group " << id << " lists unplaced thread " << pid;
            ++groupsOfThread[pid];
        }
    }
    for (const auto& [pid, entity] : sched.entityMap) {
        // operator[] yields 0 for a thread that no group lists, so both an orphaned thread and one
        // listed twice fail here.
        EXPECT_EQ(groupsOfThread[pid], 1) << "thread " << pid << " is not in exactly one group";
    }
    // Comparing whole sets works in both directions: it finds groups that nobody lists as well as
    // listed ids that groupMap lacks.
    EXPECT_EQ(inGroupMap, listedByDomains) << "a slot is booked by a group that no domain lists";
    EXPECT_EQ(inGroupMap, listedByLayers);
}

}  // namespace orv::test

#endif
