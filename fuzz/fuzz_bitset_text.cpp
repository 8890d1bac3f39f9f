// The bitset text forms (the bit string and the cpuset file text) of bitsets built from
// libvirt CPU maps and from CPU lists, and the searches the scheduler runs on them.
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "util/dynamic_bitset.h"
#include "util/string_util.h"

using orv::common::Bitset;
using orv::common::DynamicBitset;
using orv::common::StringUtil;

namespace {

std::set<uint16_t> CpusOfCpusetText(const std::string& text) {
    std::set<uint16_t> cpus;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        cpus.insert(StringUtil::StringToUint16(word.c_str()));
    }
    return cpus;
}

void CheckTextForms(const DynamicBitset& bits) {
    std::string bitText = Bitset::DynamicBitsetToStr(bits);
    ORV_FUZZ_CHECK(bitText.size() == bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        ORV_FUZZ_CHECK(bitText[i] == (bits[i] ? '1' : '0'));
    }
    std::string cpusetText = Bitset::GetCpuSetFromDynamicBitset(bits);
    ORV_FUZZ_CHECK(cpusetText.empty() || (cpusetText.front() != ' ' && cpusetText.back() != ' '));
    ORV_FUZZ_CHECK(CpusOfCpusetText(cpusetText) == Bitset::GetDynamicBitsetAreaSet(bits));
    ORV_FUZZ_CHECK(Bitset::GetDynamicBitsetAreaSet(bits).size() == bits.count());
}

void CheckIdleSearch(const DynamicBitset& bits, uint16_t start, uint16_t n) {
    int16_t pos = Bitset::FindFirstIdlePos(bits, start, n);
    if (pos < 0) {
        return;
    }
    ORV_FUZZ_CHECK(pos >= start && static_cast<size_t>(pos) + n <= bits.size());
    for (size_t i = pos; i < static_cast<size_t>(pos) + n; ++i) {
        ORV_FUZZ_CHECK(!bits[i]);
    }
}

}  // namespace

// Input: a width (2 bytes), a search start and length (1 byte each), then either a CPU map
// (first byte even) or a CPU list text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const uint16_t width = static_cast<uint16_t>((data[0] | (data[1] << 8)) % 2048);
    const uint16_t start = data[2];
    const uint16_t n = data[3];
    const uint8_t* rest = data + 4;
    const size_t restSize = size - 4;

    DynamicBitset bits;
    if (rest[0] % 2 == 0) {
        Bitset::CpuMaskToDynamicBitset(rest + 1, static_cast<uint16_t>(restSize - 1), bits);
        ORV_FUZZ_CHECK(bits.size() == (restSize - 1) * 8);
    } else {
        std::set<uint16_t> cpus;
        try {
            cpus = StringUtil::ParseStringRange(orv::fuzz::AsText(rest + 1, restSize - 1));
        } catch (const std::exception&) {
            return 0;
        }
        bits = Bitset::GenDynamicBitsetByCpuSet(width, cpus);
        ORV_FUZZ_CHECK(bits.size() == width);
        for (uint16_t cpu : cpus) {
            ORV_FUZZ_CHECK(cpu >= width || bits[cpu]);
        }
        DynamicBitset cluster = Bitset::GenClusterBitSetByCpuSet(bits, cpus);
        CheckTextForms(cluster);
    }
    CheckTextForms(bits);
    CheckTextForms(Bitset::DynamicBitsetNot(bits));
    CheckIdleSearch(bits, start, n);
    DynamicBitset cut = Bitset::DynamicBitsetCut(bits, start, n);
    CheckTextForms(cut);
    return 0;
}
