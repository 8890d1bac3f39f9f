// The request dispatcher of the control socket on arbitrary request text, with the scheduler
// on an empty model. Runs inside the simulated host: a policy switch reads the kernel command
// line and writes the kernel's tunables, which must be the simulated ones.
#include <string>

#include "fuzz/fuzz_support.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/api/api.h"

using orv::sched::Api;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::RequireSimulatedHost("fuzz_api_request");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reply;
    const uint32_t status = Api::SocketMsgHandler(orv::fuzz::AsText(data, size), reply);
    ORV_FUZZ_CHECK(status == orv::common::RET_SUCCESS || !reply.empty());
    return 0;
}
