#include "common/cmd_serialize.h"

#include <sstream>
#include <vector>

namespace orv::common {

namespace {

// Splits as a delimited stream read does: every delimiter ends an item, and the text after the
// last one is an item only when it is not empty.
std::vector<std::string> SplitItems(const std::string& text, char delimiter) {
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, delimiter)) {
        items.push_back(item);
    }
    return items;
}

}  // namespace

int CmdSerialize::Serialize(const CmdOption& opt, std::string& out) {
    std::ostringstream text;
    text << opt.cmd;
    for (const auto& [name, value] : opt.params) {
        text << ';' << name << ':' << value;
    }
    out = text.str();
    return 0;
}

int CmdSerialize::DeSerialize(const std::string& text, CmdOption& opt) {
    const std::vector<std::string> items = SplitItems(text, ';');
    if (items.empty()) {
        return 1;
    }
    opt.cmd = items.front();
    for (size_t i = 1; i < items.size(); ++i) {
        const std::vector<std::string> parts = SplitItems(items[i], ':');
        if (parts.size() != 2) {
            continue;
        }
        opt.params[parts[0]] = parts[1];
    }
    return 0;
}

}  // namespace orv::common
