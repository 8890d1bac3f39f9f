// The number and CPU-list readers of the string utilities on arbitrary text.
#include <set>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "util/string_util.h"

using orv::common::StringUtil;

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void CheckTrim(const std::string& text) {
    std::string trimmed = StringUtil::Trim(text);
    ORV_FUZZ_CHECK(text.find(trimmed) != std::string::npos);
    if (!trimmed.empty()) {
        ORV_FUZZ_CHECK(!IsBlank(trimmed.front()) && !IsBlank(trimmed.back()));
    }
}

// A number that was read prints back as the same digits, leading zeros aside.
template <typename Reader>
void CheckNumber(const std::string& text, Reader read) {
    try {
        auto value = read(text.c_str());
        ORV_FUZZ_CHECK(value >= 0);
        std::string digits = text.c_str();
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        ORV_FUZZ_CHECK(std::to_string(value) == digits);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Every CPU of a parsed list comes back when the list is written out as single numbers.
void CheckCpuList(const std::string& text) {
    std::set<uint16_t> cpus;
    try {
        cpus = StringUtil::ParseStringRange(text);
    } catch (const std::invalid_argument&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    std::string written;
    for (uint16_t cpu : cpus) {
        written += (written.empty() ? "" : ",") + std::to_string(cpu);
    }
    ORV_FUZZ_CHECK(StringUtil::ParseStringRange(written) == cpus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = orv::fuzz::AsText(data, size);
    CheckTrim(text);
    CheckNumber(text, StringUtil::StringToPidt);
    CheckNumber(text, StringUtil::StringToUint16);
    CheckNumber(text, StringUtil::StringToUint32);
    CheckCpuList(text);
    return 0;
}
