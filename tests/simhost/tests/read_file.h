#ifndef SIMHOST_TESTS_READ_FILE_H
#define SIMHOST_TESTS_READ_FILE_H

#include <fstream>
#include <sstream>
#include <string>

namespace simhost::test {

// The whole file, or the empty text when it cannot be opened.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace simhost::test

#endif
