// The sysfs topology readers on arbitrary file contents. Runs inside the simulated host
// (reference layout), whose sysfs files it rewrites for every input.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"

using orv::sched::acquire::CpuHelper;

namespace {

const std::string CPU1 = "/sys/devices/system/cpu/cpu1/topology/";
const std::vector<std::string> FILES = {
    CPU1 + "cluster_id",
    CPU1 + "cluster_cpus_list",
    "/sys/devices/system/cpu/cpu0/topology/thread_siblings_list",
    "/sys/devices/system/node/node0/cpulist",
};

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    ORV_FUZZ_CHECK(out.good());
}

template <typename Read>
void ReadIgnoringRefusal(Read read) {
    try {
        read();
    } catch (const std::exception&) {
        // A refused file is the readers' documented answer; only crashes and bad memory count.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::RequireSimulatedHost("fuzz_sysfs_topology");
    return 0;
}

// Input: the four files' contents and the skip-cpuset option, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts = orv::fuzz::SplitWords(data, size, FILES.size() + 1);
    parts.resize(FILES.size() + 1);
    for (size_t i = 0; i < FILES.size(); ++i) {
        Write(FILES[i], parts[i]);
    }
    orv::sched::Args::skippedCPUSet = parts.back();
    CpuHelper& helper = CpuHelper::GetInstance();
    ReadIgnoringRefusal([] { CpuHelper::GetCpuInfo(1); });
    ReadIgnoringRefusal([] { CpuHelper::GetThreadSiblings(0); });
    ReadIgnoringRefusal([] { CpuHelper::DoGetMaxCpuNum(); });
    ReadIgnoringRefusal([&helper] {
        for (const auto& [id, cluster] : helper.GenCpuTopology()) {
            ORV_FUZZ_CHECK(cluster.clusterId == id);
        }
    });
    return 0;
}
