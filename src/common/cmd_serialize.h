#ifndef ORV_COMMON_CMD_SERIALIZE_H
#define ORV_COMMON_CMD_SERIALIZE_H

#include <string>

#include "common/cmd_option.h"

namespace orv::common {

// The request text of the control socket: the key, then ";name:value" per parameter in name order.
class CmdSerialize {
public:
    // Always 0; `out` is replaced by the request text of `opt`.
    static int Serialize(const CmdOption& opt, std::string& out);
    // 0 when the text holds at least one item, 1 otherwise. Names and values cannot carry ";" or ":":
    // a parameter item that does not split into exactly two parts is skipped.
    static int DeSerialize(const std::string& text, CmdOption& opt);
};

}  // namespace orv::common

#endif
