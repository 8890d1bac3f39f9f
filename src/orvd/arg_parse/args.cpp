#include "orvd/arg_parse/orvd_arg_parse.h"

namespace orv::sched {

bool Args::smt = true;
std::string Args::schedPolicy = "affinity";
uint16_t Args::dynamicAffinityUtilThresh = 85;
std::string Args::skippedCPUSet;
bool Args::rangeAffinity = true;

}  // namespace orv::sched
