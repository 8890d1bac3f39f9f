#ifndef ORV_TESTS_HOST_SCHED_COMPACTION_SUPPORT_H
#define ORV_TESTS_HOST_SCHED_COMPACTION_SUPPORT_H

#include <sys/mount.h>

#include <map>
#include <string>
#include <vector>

#include "sched_placement_support.h"

namespace orv::test {

// Places groups by hand (the model as earlier passes would have left it) so that a compaction pass
// can be judged by the cpuset files it writes.
class CompactionTest : public PlacementTest {
protected:
    void TearDown() override {
        for (const std::string& file : bound_) {
            (void)umount(file.c_str());
        }
        for (const simhost::Vm& vm : simhost::ListVms()) {
            simhost::StopVm(vm.name);
        }
        PlacementTest::TearDown();
    }

    // The VM's domain on a node, with its emulator and IO threads recorded as pinned already, so
    // that only a move pins them again.
    common::VmDomain& StoreDomain(const simhost::Vm& vm, uint16_t numaId) {
        const common::VmInfo info = VmInfoOf(vm);
        common::VmDomain domain;
        domain.uuid = info.uuid;
        domain.name = info.name;
        domain.numaId = numaId;
        domain.tgid = info.pid;
        domain.startTime = sched::acquire::ProcHelper::ReadStartTime(info.pid).startTime;
        domain.cpuMask = info.vcpuMap.at(0).cpuMap;
        for (const auto& [vcpu, vcpuInfo] : info.vcpuMap) {
            domain.vcpuPidMap[vcpuInfo.tid] = vcpu;
        }
        domain.assignedPids.insert(info.pid);
        for (const auto& [id, ioThread] : info.ioThreadMap) {
            domain.ioThreadIds.insert(id);
            domain.assignedPids.insert(id);
        }
        domain.isAssigned = true;
        const std::string key = common::DomainKey(domain.uuid, numaId);
        sched.domainMap[key] = domain;
        return sched.domainMap.at(key);
    }

    // Books [start, start + nrCpus) of a cluster for the domain and places the given vCPUs on
    // consecutive entity slots from start, granularity slots apart.
    common::VmGroup& PlaceGroup(common::VmDomain& domain, uint16_t clusterId, int32_t start, int32_t nrCpus,
                                const std::vector<int>& vcpus) {
        common::Cluster& cluster = sched.numaClusterMap.at(domain.numaId).at(clusterId);
        common::VmGroup group;
        group.domainId = common::DomainKey(domain.uuid, domain.numaId);
        group.id = common::GroupId(group.domainId, clusterId, 0);
        group.clusterId = clusterId;
        group.start = start;
        group.nrCpus = nrCpus;
        group.usedBitmap = common::DynamicBitset(sched::ClusterSched::ClusterSlotCount(cluster.cpuSet));
        const uint16_t granularity = sched::ClusterSched::GetGranularity();
        int32_t slot = start;
        for (const int vcpu : vcpus) {
            for (const auto& [tid, number] : domain.vcpuPidMap) {
                if (number == vcpu) {
                    sched::ClusterSched::AddEntityToGroup(sched.GenEntity(tid, static_cast<int16_t>(slot)), granularity,
                                                          group);
                }
            }
            slot += granularity;
        }
        sched::ClusterSched::AddGroupToClusterLayer(group, cluster.layers[0]);
        sched::ClusterSched::AddGroupToDomain(group, domain);
        sched.groupMap[group.id] = group;
        return sched.groupMap.at(group.id);
    }

    // Every write to the file fails, as a full device does, until RestoreWrites.
    void RefuseWrites(const std::string& file) {
        ASSERT_EQ(mount("/dev/full", file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;
        bound_.push_back(file);
    }
    void RestoreWrites() {
        for (const std::string& file : bound_) {
            ASSERT_EQ(umount(file.c_str()), 0) << file;
        }
        bound_.clear();
    }

    static std::string VcpuFile(const simhost::Vm& vm, int vcpu) {
        return ReadFile(vm.cgroupDir + "/vcpu" + std::to_string(vcpu) + "/cpuset.cpus");
    }

private:
    std::vector<std::string> bound_;
};

}  // namespace orv::test

#endif
