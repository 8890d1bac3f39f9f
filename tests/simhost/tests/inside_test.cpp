// Runs inside `simhost run` (registered with orv_add_host_gtest): what a program of the
// simulated host sees of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Read during static initialisation, as the daemon reads its two topology numbers.
const std::string kNodeCpusAtLoad = Slurp("/sys/devices/system/node/node1/cpulist");

TEST(InsideHost, TopologyIsThereBeforeMain) {
    EXPECT_EQ(kNodeCpusAtLoad, "8-15\n");
}

}  // namespace
