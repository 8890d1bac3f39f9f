#ifndef ORV_UTIL_STRING_UTIL_H
#define ORV_UTIL_STRING_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orv::common {

// Text operations shared by discovery and the scheduler. Failures are standard
// exceptions with fixed texts; nothing here logs.
class StringUtil {
public:
    static std::string Trim(const std::string& text);
    static pid_t StringToPidt(const char* text);
    static uint16_t StringToUint16(const char* text);
    static uint32_t StringToUint32(const char* text);
    // Outside text (option values, requests, VM names) as it may be logged or echoed: each control
    // character becomes "\x" and two hex digits, so it can neither forge a log line nor reach a
    // terminal as an escape sequence. Every other byte is kept.
    static std::string EscapeControlChars(const std::string& text);
    // Reads the kernel's CPU list syntax, e.g. "0-1,6-8".
    static std::set<uint16_t> ParseStringRange(const std::string& text);

    template <typename T>
    static std::string ObjVecToStr(const std::vector<T>& items, const std::string& separator) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i != 0) {
                out += separator;
            }
            out += items[i].ToStr();
        }
        return out + "]";
    }

    template <typename T>
    static std::string SetToStr(const std::set<T>& items, const std::string& separator) {
        std::ostringstream out;
        out << "[";
        bool first = true;
        for (const auto& item : items) {
            if (!first) {
                out << separator;
            }
            first = false;
            out << +item;  // unary + prints 8-bit numbers as numbers; a no-op for other types
        }
        out << "]";
        return out.str();
    }
};

template <>
inline std::string StringUtil::SetToStr<std::string>(const std::set<std::string>& items, const std::string& separator) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += separator;
        }
        first = false;
        out += item;
    }
    return out + "]";
}

}  // namespace orv::common

#endif
