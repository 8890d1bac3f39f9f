#ifndef ORV_ORVD_SECURITY_ORV_SECURITY_MANAGER_H
#define ORV_ORVD_SECURITY_ORV_SECURITY_MANAGER_H

#include <linux/capability.h>

#include <cstdint>
#include <vector>

namespace orv::security {

enum class OrvCapOperateType : uint32_t {
    CAP_ADD = 0,     // raise into the effective set
    CAP_DELETE = 1,  // drop from the effective set
};

// Sets CAP_FOWNER and CAP_DAC_OVERRIDE in the permitted mask of the first record only.
void SetCapabilitiesData(__user_cap_data_struct* data);

// The calling thread's capability sets through raw capget/capset (version 3,
// process id 0: the calling thread only). No state between calls.
class OrvSecurityManager {
public:
    static int GetCap(__user_cap_header_struct* header, __user_cap_data_struct* data);
    static int SetCap(__user_cap_header_struct* header, __user_cap_data_struct* data);
    // Start-up probe: 0 when the sets can be read.
    static uint32_t GetCapabilities();
    // Permitted becomes CAP_DAC_OVERRIDE and CAP_FOWNER; effective and inheritable empty.
    static uint32_t SetInitialCapabilities();
    // Raises or drops the listed capabilities in the effective set; 14 when one is not permitted.
    static uint32_t ModifyEffectiveCapabilities(const std::vector<uint32_t>& caps, OrvCapOperateType op);
    // Drops the listed capabilities; a failure is logged only.
    static void ClearCapabilities(const std::vector<uint32_t>& caps);
};

}  // namespace orv::security

#endif
