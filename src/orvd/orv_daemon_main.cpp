#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_process_ctl.h"
#include "cli/socket/socket_server.h"
#include "common/conf.h"
#include "common/constants.h"
#include "common/logger.h"
#include "libvirt_module/libvirt_module.h"
#include "orvd/acquire/cpuset_mount/cpuset_mount.h"
#include "orvd/acquire/libvirt_helper/libvirt_helper.h"
#include "orvd/arg_parse/orvd_arg_parse.h"
#include "orvd/arg_parse/server_cmd_reg.h"
#include "orvd/cluster_sched/cluster_sched.h"
#include "orvd/daemon_lock.h"
#include "orvd/looper/orvd_looper.h"
#include "orvd/security/orv_security_manager.h"

using orv::common::Logger;
using orv::common::OutputType;
using orv::sched::Conf;
using orv::sched::acquire::LibvirtHelper;
using orv::security::OrvSecurityManager;

namespace orv::sched {
namespace {

constexpr uint64_t LOG_FILE_MAX_SIZE = 209715200;
constexpr int32_t LOG_FILE_NUM = 5;
constexpr int MAX_ARGC = 20;

// Set once a write of the handler failed (standard output is a pipe whose reader has gone): that
// write raised SIGPIPE, and a handler that wrote again for it would feed itself for ever.
volatile sig_atomic_t stdoutBroken = 0;

// Only write(2): the handler may interrupt a thread inside the stream library.
void WriteRaw(const char* text, size_t len) {
    while (len > 0 && stdoutBroken == 0) {
        ssize_t written = write(STDOUT_FILENO, text, len);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            stdoutBroken = 1;
            return;
        }
        text += written;
        len -= static_cast<size_t>(written);
    }
}

// The lines of one signal go out in one write, so that a line the main thread prints meanwhile
// cannot come between them.
void WriteSignalLines(int signal) {
    static const char IGNORED[] = "SIGPIPE signal received, ignore it.\n";
    char line[48 + sizeof(IGNORED)] = "Received signal ";
    size_t len = strlen(line);
    char digits[12];
    size_t n = 0;
    unsigned value = static_cast<unsigned>(signal);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof(digits));
    while (n > 0) {
        line[len++] = digits[--n];
    }
    line[len++] = '\n';
    if (signal == SIGPIPE) {
        memcpy(line + len, IGNORED, sizeof(IGNORED) - 1);
        len += sizeof(IGNORED) - 1;
    }
    WriteRaw(line, len);
}

}  // namespace

void SignalHandler(int signal) {
    int savedErrno = errno;
    if (signal != SIGPIPE) {
        // Stored and the socket wait woken before anything is written: a write that fails or blocks
        // on a dead standard output cannot keep the daemon from stopping.
        Conf::exitFlag.store(true);
        orv::common::SocketServer::WakeUp();
    }
    WriteSignalLines(signal);
    errno = savedErrno;
}

void InstallSignalHandler() {
    struct sigaction action {};
    action.sa_handler = SignalHandler;
    sigemptyset(&action.sa_mask);
    // The socket wait is woken explicitly, whichever thread takes the signal, so the other threads'
    // system calls are simply restarted.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) {
        sigaction(signal, &action, nullptr);
    }
}

// Runs before any other thread exists, so every later thread inherits the reduced sets.
bool ReduceCapabilities() {
    if (OrvSecurityManager::GetCapabilities() == 0 && OrvSecurityManager::SetInitialCapabilities() == 0) {
        return true;
    }
    ORV_LOG_ERROR("Init dynamic capabilities switch failed.");
    return false;
}

// The command line fills Args; a help text (2) or a parse error (1) ends the start.
bool ApplyCommandLine(int argc, char** argv) {
    using orv::cli::framework::OrvCliParse;
    if (argc > MAX_ARGC) {
        OrvCliParse::PrintWithWordWrap("INFO: Unsupported number of parameters");
        return false;
    }
    if (argv == nullptr) {
        OrvCliParse::PrintWithWordWrap("INFO: System input error.");
        return false;
    }
    orv::cli::reg::RegisterServerModuleSDK();
    uint32_t ret = orv::common::OrvCliProcessCtl::MainExecuteProcess(argc, argv);
    if (ret != 0) {
        ORV_LOG_ERROR("Failed to set config before start server, " + orv::common::formatRetCode(ret));
        return false;
    }
    // Help and a wrong command line are answered whatever runs; a start beside a running daemon is
    // refused here, before it logs its start or touches the kernel switches, libvirt, any placement
    // or the socket.
    if (!HoldDaemonLock()) {
        return false;
    }
    ORV_LOG_INFO("Success to set config before start server");
    return true;
}

// Only an invalid policy is fatal; dynamic affinity that is unavailable leaves the daemon degraded.
bool ApplySchedPolicy() {
    return Args::Init() != orv::common::RET_FAILED;
}

// Without the hierarchy every placement fails, VM by VM and pass by pass: say why once.
void WarnWithoutCpusetHierarchy() {
    if (!orv::sched::acquire::CpusetHierarchyMounted()) {
        ORV_LOG_WARN("No cgroup v1 cpuset hierarchy is mounted at " + orv::common::CPUSET_ROOT +
                     ": orvd needs it to place vm threads.");
    }
}

int InitFailed() {
    ORV_LOG_ERROR("Init failed, please check if param valid.");
    (void)LibvirtHelper::GetInstance().DeInit();
    return 1;
}

}  // namespace orv::sched

int main(int argc, char** argv) {
    orv::sched::InstallSignalHandler();
    try {
        std::cout << "Start to init log module, path=" << orv::common::LOG_DIR << "/" << orv::common::LOG_NAME
                  << std::endl;
        uint32_t ret =
            Logger::Instance().Init(orv::common::LOG_DIR, orv::common::LOG_NAME, orv::sched::LOG_FILE_MAX_SIZE,
                                    orv::sched::LOG_FILE_NUM, OutputType::OUTPUT_FILE);
        if (ret != 0) {
            std::cout << "Failed to init log module, ret=" << ret << std::endl;
            return 1;
        }
        if (!orv::sched::ReduceCapabilities()) {
            return 1;
        }
        if (!orv::sched::ApplyCommandLine(argc, argv)) {
            return 1;
        }
        if (!orv::sched::ApplySchedPolicy()) {
            return orv::sched::InitFailed();
        }
        if (LibvirtHelper::GetInstance().Init() != 0) {
            return orv::sched::InitFailed();
        }
        if (orv::sched::ClusterSched::GetInstance().InitClusterInfo() != 0) {
            return orv::sched::InitFailed();
        }
        orv::sched::WarnWithoutCpusetHierarchy();
        orv::sched::ClusterSched::GetInstance().ReSchedStartedVms();
        orv::sched::OrvdLooper::Run();
        // Also when the socket loop ended without the flag: no thread may outlive main.
        (void)orv::sched::OrvdLooper::Stop();
        return 0;
    } catch (const std::exception& e) {
        ORV_LOG_ERROR(std::string("The orv daemon met the exception") + e.what());
        (void)LibvirtHelper::GetInstance().DeInit();
        return 1;
    }
}
