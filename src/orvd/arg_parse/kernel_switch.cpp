/*
 * Carries the scheduling policy over into the kernel by writing its dynamic-affinity tunables.
 * Init and DeInit read the policy text and do nothing for affinity; for dynamicAffinity Init
 * checks the boot command line, writes the utilisation threshold and then turns cluster scheduling
 * on, while DeInit turns it off. Each write raises CAP_DAC_OVERRIDE just before opening the file
 * and gives it up again on the way out, whether the write worked or not. RET_TOLERATED marks a
 * kernel that could not follow the policy, RET_FAILED an invalid policy or a failed step within a
 * write.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/security/orv_security_manager.h"

// The lines of a shared step carry the name of the operation that ran it.
#define ORV_LOG_AS(lvl, msg, operation) \
    ::orv::common::Logger::Instance().Log((lvl), (msg), __FILE__, __LINE__, (operation))

namespace orv::sched {
namespace {

using orv::common::Level;

using orv::common::RET_FAILED;
using orv::common::RET_SUCCESS;
using orv::common::RET_TOLERATED;
using orv::security::OrvCapOperateType;
using orv::security::OrvSecurityManager;

const std::string POLICY_AFFINITY = "affinity";
const std::string POLICY_DYNAMIC_AFFINITY = "dynamicAffinity";

// CAP_DAC_OVERRIDE lets the process pass the file permission checks on the tunables. The list is
// built once, on first use, and shared by the calls that raise and drop the capability.
const std::vector<uint32_t>& DacOverride() {
    static const std::vector<uint32_t> caps{CAP_DAC_OVERRIDE};
    return caps;
}

// A kernel tunable opened for one write. It is never created: a kernel without the
// feature has no such file, and the daemon must not invent one. The kernel judges
// the value in write(2), so every write and the close report their real outcome.
class KernelFile {
public:
    explicit KernelFile(const std::string& path) : fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) {}
    ~KernelFile() { (void)Close(); }
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    bool IsOpen() const { return fd >= 0; }

    // Returns true only when the whole text was taken. A short write continues after the bytes
    // already accepted, and an interrupted one is repeated. A result of 0 counts as failure,
    // because repeating it could loop for ever. Empty text succeeds without a call to write.
    bool Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool Close() {
        if (fd < 0) {
            return true;
        }
        int ret = close(fd);
        // Forgetting the descriptor even when close fails makes a second call, such as the
        // destructor's, harmless: the number may by then belong to another file.
        fd = -1;
        return ret == 0;
    }

private:
    int fd;
};

// Writes "1" or "0" into the cluster-scheduling switch. Success is reported only when
// the kernel took the value: a refused write must not look like a switched switch.
uint32_t WriteClusterSchedSwitch(const char* value, const char* operation) {
    const std::string& path = orv::common::DYNAMIC_AFFINITY_CLUSTER_SCHED_PATH;
    if (OrvSecurityManager::ModifyEffectiveCapabilities(DacOverride(), OrvCapOperateType::CAP_ADD) != RET_SUCCESS) {
        ORV_LOG_AS(Level::ERROR, "Add capabilities failed.", operation);
        return RET_FAILED;
    }
    KernelFile file(path);
    // A switch that cannot be opened is tolerated rather than failed, since a kernel without the
    // feature does not have the file. The capability was already raised, so it is dropped before
    // returning.
    if (!file.IsOpen()) {
        ORV_LOG_AS(Level::WARN, "Open file failed, " + path + " maybe not exist.", operation);
        OrvSecurityManager::ClearCapabilities(DacOverride());
        return RET_TOLERATED;
    }
    if (!file.Write(value)) {
        ORV_LOG_AS(Level::ERROR, std::string("Failed to write to file. value=") + value, operation);
        OrvSecurityManager::ClearCapabilities(DacOverride());
        return RET_FAILED;
    }
    // The capability was needed to open the file, so it can go before the close. If dropping it
    // fails, the result is a failure although the value has been written.
    if (OrvSecurityManager::ModifyEffectiveCapabilities(DacOverride(), OrvCapOperateType::CAP_DELETE) != RET_SUCCESS) {
        ORV_LOG_AS(Level::ERROR, "Delete capabilities failed.", operation);
        return RET_FAILED;
    }
    if (!file.Close()) {
        ORV_LOG_AS(Level::ERROR, std::string("Failed to write to file. value=") + value, operation);
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

uint32_t InvalidPolicy(const char* operation) {
    ORV_LOG_AS(Level::ERROR, "Scheduler policy is invalid. current=" + Args::GetSchedPolicy(), operation);
    return RET_FAILED;
}

}  // namespace

// Works on one copy of the policy, so a change made meanwhile cannot send it down two branches. An
// exception from the command-line check is passed on to the caller.
uint32_t Args::Init() {
    const std::string policy = GetSchedPolicy();
    if (policy == POLICY_AFFINITY) {
        return RET_SUCCESS;
    }
    if (policy != POLICY_DYNAMIC_AFFINITY) {
        return InvalidPolicy(__func__);
    }
    if (!IsDynamicAffinityAvailable()) {
        // Falls back to the policy that needs nothing from the kernel, so later readers of the
        // policy do not act on a feature that was not enabled at boot.
        SetSchedPolicy(POLICY_AFFINITY);
        ORV_LOG_WARN("Dynamic affinity is not available. Please add 'dynamic_affinity=enable' to the cmdline.");
        return RET_TOLERATED;
    }
    // The threshold goes first: if it is refused, Init returns before the switch is touched, and
    // cluster scheduling is not turned on with a threshold other than the configured one.
    if (WriteDynamicAffinityUtilThresh(dynamicAffinityUtilThresh) != RET_SUCCESS) {
        ORV_LOG_WARN("Failed to set dynamic affinity utilization threshold.");
        return RET_TOLERATED;
    }
    if (EnableDynamicAffinityClusterSched() != RET_SUCCESS) {
        ORV_LOG_WARN("Kernel may not support dynamic affinity cluster scheduling.");
        return RET_TOLERATED;
    }
    return RET_SUCCESS;
}

uint32_t Args::DeInit() {
    const std::string policy = GetSchedPolicy();
    if (policy == POLICY_AFFINITY) {
        return RET_SUCCESS;
    }
    if (policy != POLICY_DYNAMIC_AFFINITY) {
        return InvalidPolicy(__func__);
    }
    // Only the switch is written back; the threshold keeps its last value. Any result but success,
    // including a missing switch file, becomes RET_TOLERATED.
    if (DisableDynamicAffinityClusterSched() != RET_SUCCESS) {
        ORV_LOG_WARN("Disable dynamic affinity cluster failed.");
        return RET_TOLERATED;
    }
    return RET_SUCCESS;
}

bool Args::IsDynamicAffinityAvailable() {
    const std::string& path = orv::common::PROC_CMDLINE_PATH;
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Open file failed. path=" + path);
    }
    std::string line;
    while (std::getline(file, line)) {
        // A plain substring search, so the setting is found anywhere in the line among the other
        // boot options.
        if (line.find(orv::common::DYNAMIC_AFFINITY_ENABLE) != std::string::npos) {
            return true;
        }
    }
    return false;
}

uint32_t Args::WriteDynamicAffinityUtilThresh(uint16_t value) {
    const std::string& path = orv::common::SCHED_UTIL_LOW_PCT_PATH;
    const std::string text = std::to_string(value);
    if (OrvSecurityManager::ModifyEffectiveCapabilities(DacOverride(), OrvCapOperateType::CAP_ADD) != RET_SUCCESS) {
        ORV_LOG_ERROR("Add capabilities failed.");
        return RET_FAILED;
    }
    try {
        KernelFile file(path);
        if (!file.IsOpen()) {
            ORV_LOG_ERROR("Failed to open file: " + path);
            OrvSecurityManager::ClearCapabilities(DacOverride());
            return RET_FAILED;
        }
        if (!file.Write(text)) {
            ORV_LOG_ERROR("Failed to write to file. value=" + text);
            OrvSecurityManager::ClearCapabilities(DacOverride());
            return RET_FAILED;
        }
        ORV_LOG_INFO("Successfully set sched_util_low_pct. value=" + text);
        if (OrvSecurityManager::ModifyEffectiveCapabilities(DacOverride(), OrvCapOperateType::CAP_DELETE) !=
            RET_SUCCESS) {
            ORV_LOG_ERROR("Delete capabilities failed.");
            return RET_FAILED;
        }
        (void)file.Close();  // the value was written above; closing a tunable writes nothing more
        return RET_SUCCESS;
    } catch (const std::exception& e) {
        // By the time this handler runs, unwinding has destroyed the KernelFile and closed its
        // descriptor. What is left to undo is the raised capability.
        ORV_LOG_ERROR(std::string("Exception during file write: ") + e.what());
        OrvSecurityManager::ClearCapabilities(DacOverride());
        return RET_FAILED;
    }
}

uint32_t Args::EnableDynamicAffinityClusterSched() {
    return WriteClusterSchedSwitch("1", __func__);
}

uint32_t Args::DisableDynamicAffinityClusterSched() {
    return WriteClusterSchedSwitch("0", __func__);
}

}  // namespace orv::sched
