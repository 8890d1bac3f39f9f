#ifndef ORV_ORVD_ARG_PARSE_ORVD_ARG_PARSE_H
#define ORV_ORVD_ARG_PARSE_ORVD_ARG_PARSE_H

#include <cstdint>
#include <string>

namespace orv::sched {

// The daemon's whole configuration: set once from the command line before any
// other thread exists; only the scheduling policy changes at run time.
class Args {
public:
    static bool smt;
    static std::string schedPolicy;
    static uint16_t dynamicAffinityUtilThresh;
    static std::string skippedCPUSet;
    static bool rangeAffinity;

    // Applies the scheduling policy to the kernel's dynamic-affinity switches.
    static uint32_t Init();
    static uint32_t DeInit();

    // Kernel switches of the dynamic-affinity feature.
    static bool IsDynamicAffinityAvailable();
    static uint32_t WriteDynamicAffinityUtilThresh(uint16_t value);
    static uint32_t EnableDynamicAffinityClusterSched();
    static uint32_t DisableDynamicAffinityClusterSched();
};

}  // namespace orv::sched

#endif
