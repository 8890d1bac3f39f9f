// The thread readers while threads come and go: reading the name of a thread that has just
// ended fails (ESRCH), and a reader must take that thread as gone instead of throwing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "orvd/acquire/libvirt_helper/proc_helper.h"

namespace orv::sched::acquire {
namespace {

using orv::test::LogCapture;

// Starts and ends named threads without pause until stopped.
class ThreadChurn {
public:
    ThreadChurn()
        : churner_([this] {
              while (!stop_.load()) {
                  std::thread([] { pthread_setname_np(pthread_self(), "IO iothread7"); }).join();
              }
          }) {}
    ~ThreadChurn() {
        stop_.store(true);
        churner_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread churner_;
};

TEST(ProcThreadChurn, ReadersTakeAThreadEndingWhileItIsReadAsGone) {
    LogCapture log;
    ThreadChurn churn;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t reads = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ThreadIdMap ioThreads;
        ThreadIdMap vcpus;
        ASSERT_NO_THROW(ProcHelper::GetIOThreads(::getpid(), ioThreads)) << "after " << reads << " reads";
        ASSERT_NO_THROW(ProcHelper::GetVcpuList(::getpid(), vcpus)) << "after " << reads << " reads";
        EXPECT_TRUE(vcpus.empty());
        ++reads;
    }
    EXPECT_GT(reads, 0U);
}

}  // namespace
}  // namespace orv::sched::acquire
