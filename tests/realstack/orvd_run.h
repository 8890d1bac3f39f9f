#ifndef ORV_TESTS_REALSTACK_ORVD_RUN_H
#define ORV_TESTS_REALSTACK_ORVD_RUN_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "daemon_process.h"

// orvd and orvctl against the machine's libvirt, under a simulated topology of CPUs the machine
// has: `simhost run --host H --libvirt system`, whose mount namespace only orv's processes see.
namespace orv::realstack {

struct Programs {
    std::string simhost;
    std::string orvd;
    std::string orvctl;     // empty while the tool is not built
    std::string hostsDir;   // the host descriptions of this layer
    std::string installed;  // prefix of an orv installed by the README's steps; empty when none was given
};

// Hosts are file names of the simulated host's own descriptions, or paths.
// One orvd run, from its start to its stop.
class OrvdRun {
public:
    OrvdRun(const Programs& programs, const std::string& host);
    ~OrvdRun();
    OrvdRun(const OrvdRun&) = delete;
    OrvdRun& operator=(const OrvdRun&) = delete;

    // orvd's own pid (the launcher's child); 0 when it never appeared.
    pid_t Pid() const { return pid_; }
    // Its log, read through its mount namespace while it runs.
    std::string Log() const;
    // orvctl in orvd's mount namespace, where its socket is.
    CommandResult Orvctl(const std::vector<std::string>& args) const;
    // SIGTERM through the launcher, which forwards it; orvd's exit status, -1 when it did not end.
    int Stop(std::chrono::milliseconds timeout);
    // Ends orvd at once, without its stop sequence (five seconds and the write-back): for the end
    // of a test that does not look at the stop, whose guests go next anyway.
    void Kill();
    bool Running() const;
    std::string Output() const;

private:
    Programs programs_;
    std::unique_ptr<test::DaemonProcess> launcher_;
    pid_t pid_ = 0;
    int status_ = -1;
};

// orvctl alone under the same simulated host, as an administrator runs "opt recover" with orvd stopped.
CommandResult RunOrvctlAlone(const Programs& programs, const std::string& host, const std::vector<std::string>& args);

}  // namespace orv::realstack

#endif
