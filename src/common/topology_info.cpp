/*
 * Renders a CPU record as one-line JSON text with its ids as plain numbers.
 */
#include "common/topology_info.h"

namespace orv::sched::acquire {

std::string CpuInfo::ToStr() const {
    return "{\"numaId\":" + std::to_string(numaId) + ",\"cpuId\":" + std::to_string(cpuId) +
           ",\"clusterId\":" + std::to_string(clusterId) + "}";
}

}  // namespace orv::sched::acquire
