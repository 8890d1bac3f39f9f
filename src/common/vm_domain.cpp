/*
 * Renders a domain as text and builds the string keys by which records name one another.
 */
#include "common/vm_domain.h"

#include "util/string_util.h"

namespace orv::common {

std::string VmDomain::ToStr() const {
    return "{\"uuid\":\"" + uuid + "\",\"numaId\":" + std::to_string(numaId) + ",\"tgid\":" + std::to_string(tgid) +
           ",\"ioThreadIds\":" + StringUtil::SetToStr(ioThreadIds, ", ") +
           ",\"groups\":" + StringUtil::SetToStr(groups, ", ") + "}";
}

std::string DomainKey(const std::string& uuid, uint16_t numaId) {
    return uuid + "_" + std::to_string(numaId);
}

// Domain key "u_1", cluster 2 and layer 0 give "u_1_2_0"; to_string widens the uint8_t, so it
// prints as digits.
std::string GroupId(const std::string& domainKey, uint16_t clusterId, uint8_t layerId) {
    return domainKey + "_" + std::to_string(clusterId) + "_" + std::to_string(layerId);
}

}  // namespace orv::common
