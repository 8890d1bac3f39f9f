#ifndef ORV_ORVD_API_API_H
#define ORV_ORVD_API_API_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace orv::sched {

// A request handler: the request's parameters in, the reply text out; 0 success, 1 failure.
using ApiHandler = uint32_t (*)(std::map<std::string, std::string>& params, std::string& reply);

// The daemon's request API: the command table and its three handlers, run on the main thread.
class Api {
public:
    // Command word directly followed by type word -> handler; built before main, read only after.
    static const std::unordered_map<std::string, ApiHandler> cmdMap;

    static uint32_t SocketMsgHandler(const std::string& msg, std::string& reply);
    static uint32_t SetConfig(std::map<std::string, std::string>& params, std::string& reply);
    static uint32_t QueryCpuAffinityInfo(std::map<std::string, std::string>& params, std::string& reply);
    static uint32_t ReAssign(std::map<std::string, std::string>& params, std::string& reply);
};

}  // namespace orv::sched

#endif
