// The request reader of the control socket on arbitrary request text.
#include <string>

#include "common/cmd_serialize.h"
#include "fuzz/fuzz_support.h"

using orv::common::CmdOption;
using orv::common::CmdSerialize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = orv::fuzz::AsText(data, size);
    CmdOption opt;
    if (CmdSerialize::DeSerialize(text, opt) != 0) {
        ORV_FUZZ_CHECK(text.find_first_not_of(';') == std::string::npos || text.empty());
        return 0;
    }
    bool emptyValue = false;
    for (const auto& [name, value] : opt.params) {
        ORV_FUZZ_CHECK(name.find_first_of(";:") == std::string::npos);
        ORV_FUZZ_CHECK(value.find_first_of(";:") == std::string::npos);
        emptyValue = emptyValue || value.empty();
    }
    ORV_FUZZ_CHECK(opt.cmd.find(';') == std::string::npos);
    // An empty request writes as the empty text, which holds no item; "name::" reads as an
    // empty value that writes as "name:", an item of one part.
    if ((opt.cmd.empty() && opt.params.empty()) || emptyValue) {
        return 0;
    }
    // What was read writes back as a text that reads as the same request.
    std::string written;
    ORV_FUZZ_CHECK(CmdSerialize::Serialize(opt, written) == 0);
    CmdOption again;
    ORV_FUZZ_CHECK(CmdSerialize::DeSerialize(written, again) == 0);
    ORV_FUZZ_CHECK(again.cmd == opt.cmd && again.params == opt.params);
    return 0;
}
