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
    // Read at run time by the scheduler on the worker threads while the set-config request may
    // replace it on the main thread: once other threads exist, go through the accessors below.
    static std::string schedPolicy;
    static uint16_t dynamicAffinityUtilThresh;
    static std::string skippedCPUSet;
    static bool rangeAffinity;

    // The whole policy text, never a half-written one.
    static std::string GetSchedPolicy();
    static void SetSchedPolicy(const std::string& policy);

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
