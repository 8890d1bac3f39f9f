#ifndef ORV_TESTS_HOST_DISCOVERY_LIBVIRT_SUPPORT_H
#define ORV_TESTS_HOST_DISCOVERY_LIBVIRT_SUPPORT_H

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "log_capture.h"

namespace orv::test {

// Polls until the condition holds or the time is up; returns the last answer.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline size_t CountMessages(const LogCapture& log, const std::string& level, const std::string& text) {
    std::vector<std::string> lines = log.Messages(level);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// Whether the library file is mapped into this process right now.
inline bool LibvirtMapped() {
    void* handle = dlopen(orv::common::LIBVIRT_LIB_PATH.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// Life-cycle events seen by the listener's callback, as (event, detail).
class EventRecorder {
public:
    static EventRecorder& Instance() {
        static EventRecorder recorder;
        return recorder;
    }
    static int Callback(void*, void*, int event, int detail, void*) {
        std::lock_guard<std::mutex> lock(Instance().mutex);
        Instance().events.emplace_back(event, detail);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, int>> events;
};

}  // namespace orv::test

#endif
