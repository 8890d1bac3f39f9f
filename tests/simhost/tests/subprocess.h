#ifndef SIMHOST_TESTS_SUBPROCESS_H
#define SIMHOST_TESTS_SUBPROCESS_H

#include <string>
#include <vector>

namespace simhost::test {

struct Outcome {
    int exitCode = -1;  // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv to completion and collects both output streams.
Outcome RunProgram(const std::vector<std::string>& argv);

// `simhost run --host HOST [extra...] -- sh -c SCRIPT`.
Outcome RunInHost(const std::string& host, const std::string& script, const std::vector<std::string>& extra = {});

}  // namespace simhost::test

#endif
