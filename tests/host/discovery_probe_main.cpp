// Reports the load-time topology numbers of a fresh process and what
// CpuHelper::Init makes of them, with the log on standard output.
#include <iostream>

#include "common/logger.h"
#include "orvd/acquire/cpu_helper/cpu_helper.h"

using orv::sched::acquire::CpuHelper;

int main() {
    std::cout << "CLUSTER_CPU_NUM=" << CpuHelper::CLUSTER_CPU_NUM << " MAX_CPU_NUM=" << CpuHelper::MAX_CPU_NUM
              << std::endl;
    orv::common::Logger::Instance().Init("", "", 0, 5, orv::common::OutputType::OUTPUT_CONSOLE);
    uint32_t ret = CpuHelper::Init();
    std::cout << "Init=" << ret << std::endl;
    return 0;
}
