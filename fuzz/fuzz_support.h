#ifndef ORV_FUZZ_FUZZ_SUPPORT_H
#define ORV_FUZZ_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orv::fuzz {

// A property of the code under test that failed: libFuzzer keeps the input as a crash.
#define ORV_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

inline std::string AsText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input as up to maxWords words separated by NUL bytes; the rest joins the last word.
inline std::vector<std::string> SplitWords(const uint8_t* data, size_t size, size_t maxWords) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\0' && words.size() + 1 < maxWords) {
            words.push_back(word);
            word.clear();
            continue;
        }
        word += c;
    }
    if (size != 0) {
        words.push_back(word);
    }
    return words;
}

// Harnesses that read fixed host paths refuse to run outside the simulated host,
// where they would read (and write) the machine's own files.
inline void RequireSimulatedHost(const char* harness) {
    if (::access("/run/simhost/host", F_OK) != 0) {
        std::fprintf(stderr, "%s: run me inside the simulated host (scripts/fuzz.sh does)\n", harness);
        std::exit(2);
    }
}

}  // namespace orv::fuzz

#endif
