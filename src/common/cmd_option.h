#ifndef ORV_COMMON_CMD_OPTION_H
#define ORV_COMMON_CMD_OPTION_H

#include <map>
#include <string>

namespace orv::common {

// One request to the daemon: the command key and its named parameters, ordered by name.
struct CmdOption {
    std::string cmd;
    std::map<std::string, std::string> params;
};

}  // namespace orv::common

#endif
