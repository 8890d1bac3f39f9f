/*
 * Holds the configuration's starting values and guards the policy text with one mutex, so that a
 * reader gets a complete copy while another thread replaces it.
 */
#include "orvd/arg_parse/orvd_arg_parse.h"

#include <mutex>

namespace orv::sched {

bool Args::smt = true;
std::string Args::schedPolicy = "affinity";
uint16_t Args::dynamicAffinityUtilThresh = 85;
std::string Args::skippedCPUSet;
bool Args::rangeAffinity = true;

namespace {

std::mutex& SchedPolicyMutex() {
    // Built on first use, so even a call made during static initialisation finds a constructed
    // mutex.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string Args::GetSchedPolicy() {
    std::lock_guard<std::mutex> lock(SchedPolicyMutex());
    return schedPolicy;
}

void Args::SetSchedPolicy(const std::string& policy) {
    std::lock_guard<std::mutex> lock(SchedPolicyMutex());
    schedPolicy = policy;
}

}  // namespace orv::sched
