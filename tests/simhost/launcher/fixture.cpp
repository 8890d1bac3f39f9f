#include "launcher/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/paths.h"
#include "common/state.h"
#include "common/text.h"
#include "launcher/mounts.h"

namespace simhost {

namespace {

constexpr const char* kCpuDir = "/sys/devices/system/cpu";
constexpr const char* kNodeDir = "/sys/devices/system/node";
constexpr const char* kSchedUtilLowPct = "sched_util_low_pct";
constexpr const char* kClusterSched = "dynamic_affinity_cluster_sched";

std::string Line(const std::string& text) {
    return text + "\n";
}

std::string Dirname(const std::string& path) {
    size_t slash = path.rfind('/');
    // A slash at position 0 means that the parent is the root, where substr would return an empty
    // string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Follows symbolic links to the real directory, so the path must already exist.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        throw std::runtime_error("cannot resolve " + path + ": " + std::strerror(errno));
    }
    return buffer;
}

void WriteCpuDirectory(const HostDescription& host, int cpu, const std::string& cpuDir) {
    std::string dir = cpuDir + "/cpu" + std::to_string(cpu);
    const ClusterDescription& cluster = host.ClusterOf(cpu);
    MakeDirs(dir);
    bool online = host.offline.count(cpu) == 0;
    if (cpu != 0) {
        // CPU 0 gets no such file, as on kernels where it cannot be taken offline.
        WriteFile(dir + "/online", online ? "1\n" : "0\n");
    }
    std::string node = "node" + std::to_string(cluster.node);
    // The target is relative to the CPU's directory: from cpu/cpu3, "../../node/node0" leads to
    // node/node0 beside cpu. The link may be made before the node directory exists, but symlink
    // fails if the link itself is already there.
    if (::symlink(("../../node/" + node).c_str(), (dir + "/" + node).c_str()) != 0) {
        throw std::runtime_error("cannot link " + dir + "/" + node + ": " + std::strerror(errno));
    }
    if (!online) {
        return;  // the kernel removes the topology directory of an offline CPU
    }
    // The cluster's list leaves out offline members: a cluster of 0-3 with CPU 2 offline is
    // written as "0-1,3".
    std::set<int> clusterOnline;
    for (int member : cluster.cpus) {
        if (host.offline.count(member) == 0) {
            clusterOnline.insert(member);
        }
    }
    MakeDirs(dir + "/topology");
    WriteFile(dir + "/topology/cluster_id", Line(std::to_string(cluster.id)));
    WriteFile(dir + "/topology/cluster_cpus_list", Line(FormatCpuList(clusterOnline)));
    WriteFile(dir + "/topology/thread_siblings_list", Line(FormatCpuList(host.ThreadSiblings(cpu))));
    WriteFile(dir + "/topology/core_cpus_list", Line(FormatCpuList(host.ThreadSiblings(cpu))));
    WriteFile(dir + "/topology/physical_package_id", Line(std::to_string(cluster.node)));
}

void BuildCgroupRoot(const HostDescription& host) {
    struct stat st {};
    if (::stat(kCpusetRoot, &st) == 0 && S_ISDIR(st.st_mode)) {
        // With the hierarchy present, only the cpuset directory is covered and the other
        // controllers stay visible.
        MountTmpfs(kCpusetRoot);
    } else {
        // A machine without the version 1 cpuset hierarchy: hide the whole cgroup root.
        MountTmpfs("/sys/fs/cgroup");
        MakeDirs(kCpusetRoot);
    }
    std::string cpus = Line(FormatCpuList(host.OnlineCpus()));
    // Node numbers use the same list format as CPUs, so the CPU formatter serves here too.
    std::string mems = Line(FormatCpuList(host.Nodes()));
    for (const std::string& dir : {std::string(kCpusetRoot), std::string(kMachineSlice)}) {
        MakeDirs(dir);
        WriteFile(dir + "/cpuset.cpus", cpus);
        WriteFile(dir + "/cpuset.mems", mems);
        WriteFile(dir + "/tasks", "");
        if (host.preferredCpus) {
            // The file exists only on hosts described as having this feature, so its absence can
            // be tested as well. A lone line feed is an empty list.
            WriteFile(dir + "/cpuset.preferred_cpus", "\n");
        }
    }
}

void BuildKernelFiles(const HostDescription& host) {
    std::string cmdline = std::string(kStateDir) + "/fixture/cmdline";
    WriteFile(cmdline, Line(host.cmdline), 0444);
    // A single file is bound over /proc/cmdline because no file can be created in /proc.
    BindMount(cmdline, "/proc/cmdline");
    // The machine's own tunables stay readable, but no test can change them through the host.
    ShadowDirectory("/proc/sys/kernel", std::string(kStateDir) + "/fixture/kernel", {kSchedUtilLowPct, kClusterSched},
                    true);
    // Without tunables in the description neither file is written here, which lets a run cover a
    // kernel that lacks them.
    if (host.tunables) {
        WriteFile(std::string("/proc/sys/kernel/") + kSchedUtilLowPct, "85\n");
        WriteFile(std::string("/proc/sys/kernel/") + kClusterSched, "0\n");
    }
}

std::string LibvirtBuild(const std::string& kitDir, const std::string& variant) {
    // The two wrong-owner variants use the standard build, since they differ only in the ownership
    // set after the copy.
    if (variant == "standard" || variant == "wrong-user" || variant == "wrong-group") {
        return kitDir + "/libsimhost_libvirt.so";
    }
    // The text after "no-" selects the build: "no-x" maps to libsimhost_libvirt_x.so.
    if (variant.rfind("no-", 0) == 0) {
        return kitDir + "/libsimhost_libvirt_" + variant.substr(3) + ".so";
    }
    throw std::runtime_error("unknown libvirt variant '" + variant + "'");
}

std::string LibvirtContent(const FixtureOptions& options) {
    if (options.libvirtVariant == "not-a-library") {
        return "not a shared object\n";
    }
    return ReadFile(LibvirtBuild(options.kitDir, options.libvirtVariant));
}

// The machine's own libvirt client, for runs against the real libvirt daemon.
std::string SystemLibvirt() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/libvirt.so.0", "/usr/lib/aarch64-linux-gnu/libvirt.so.0",
                             "/usr/lib/libvirt.so.0"}) {
        // The first readable candidate wins. If none is found, the distinct exception type lets
        // the caller tell a machine that cannot do this run from a real failure.
        if (::access(path, R_OK) == 0) {
            return path;
        }
    }
    throw NoSystemLibvirt("no libvirt client library on this machine");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The directory is laid again without the file; its other entries (the C library or the dynamic
// loader among them) stay, read-only.
void HideFromItsDirectory(const std::string& path) {
    std::string dir = Dirname(path);
    if (!Exists(dir)) {
        throw std::runtime_error("the library directory " + dir + " does not exist on this machine");
    }
    ShadowDirectory(dir, std::string(kStateDir) + "/fixture/libdir", {Basename(path)}, true);
}

// Over the machine's file where it has one (a bind mount, which writes nothing to its disk),
// else into its directory laid again.
void LayOver(const std::string& source, const std::string& target) {
    if (!Exists(target)) {
        HideFromItsDirectory(target);
        WriteFile(target, "", 0755);
    }
    BindMount(source, target);  // a bind keeps the source's own owner
}

// The library goes where the build told orvd to load it from.
void InstallLibvirt(const FixtureOptions& options) {
    const std::string target = kLibvirtPath;
    if (options.libvirtVariant == "system") {
        if (!Exists(target)) {
            LayOver(SystemLibvirt(), target);
        }
        return;  // otherwise the path holds the machine's own library already
    }
    if (options.libvirtVariant == "absent") {
        if (Exists(target)) {
            HideFromItsDirectory(target);
        }
        return;
    }
    std::string staged = std::string(kStateDir) + "/fixture/" + Basename(target);
    WriteFile(staged, LibvirtContent(options), 0755);
    uid_t uid = options.libvirtVariant == "wrong-user" ? 1000 : 0;
    gid_t gid = options.libvirtVariant == "wrong-group" ? 1000 : 0;
    if (::chown(staged.c_str(), uid, gid) != 0) {
        throw std::runtime_error("cannot chown " + staged + ": " + std::strerror(errno));
    }
    LayOver(staged, target);
}

void InstallKitPrograms(const std::string& kitDir) {
    MakeDirs(kBinDir);
    for (const char* program : {"simhost", "simhost_qemu"}) {
        std::string to = std::string(kBinDir) + "/" + program;
        // As with the library, the empty file only serves as a mount point for the bind.
        WriteFile(to, "", 0755);
        BindMount(kitDir + "/" + program, to);
    }
}

}  // namespace

// Both directories must exist, as files are written straight into them. The possible and present
// lists include offline CPUs, and each of those still gets a directory, though without topology.
// The links in the CPU directories resolve only if `nodeDir` is called "node" and lies beside
// `cpuDir`.
void WriteTopology(const HostDescription& host, const std::string& cpuDir, const std::string& nodeDir) {
    std::set<int> all = host.AllCpus();
    std::set<int> online = host.OnlineCpus();
    WriteFile(cpuDir + "/online", Line(FormatCpuList(online)));
    WriteFile(cpuDir + "/possible", Line(FormatCpuList(all)));
    WriteFile(cpuDir + "/present", Line(FormatCpuList(all)));
    WriteFile(cpuDir + "/offline", Line(FormatCpuList(host.offline)));
    for (int cpu : all) {
        WriteCpuDirectory(host, cpu, cpuDir);
    }
    std::set<int> nodes = host.Nodes();
    WriteFile(nodeDir + "/online", Line(FormatCpuList(nodes)));
    WriteFile(nodeDir + "/possible", Line(FormatCpuList(nodes)));
    WriteFile(nodeDir + "/has_cpu", Line(FormatCpuList(nodes)));
    for (int node : nodes) {
        std::string dir = nodeDir + "/node" + std::to_string(node);
        MakeDirs(dir);
        WriteFile(dir + "/cpulist", Line(FormatCpuList(host.NodeCpus(node, true))));
    }
}

void BuildFixture(const HostDescription& host, const FixtureOptions& options) {
    bool system = options.libvirtVariant == "system";
    // /var/run is /run on most machines. A fresh tmpfs gives an absent /var/run/orv and orvd.lock
    // and holds our state; against the real libvirt its entries (the libvirt socket) stay, all but
    // orv's: an orvd of the machine's own does not keep one here from starting.
    std::string run = RealPath("/var/run");
    MountTmpfs(RealPath("/var/log"));
    if (system) {
        ShadowDirectory(run, RealPath("/var/log") + "/.simhost-run", {"orv", "orvd.lock", "simhost"}, false);
    } else {
        MountTmpfs(run);
    }
    MakeDirs(std::string(kStateDir) + "/fixture");
    LayOutStateFiles();
    WriteFile(kHostFile, options.descriptionText);
    if (system) {
        WriteFile(kSystemLibvirtMarker, "");
    }
    MountTmpfs(kCpuDir);
    MountTmpfs(kNodeDir);
    WriteTopology(host, kCpuDir, kNodeDir);
    if (!system) {
        BuildCgroupRoot(host);
    }
    InstallLibvirt(options);
    InstallKitPrograms(options.kitDir);
}

// Kept apart because /proc must already be mounted in the caller's namespace. Call it after
// BuildFixture, which creates the fixture directory that the cmdline file is written to.
void BuildProcFixture(const HostDescription& host) {
    BuildKernelFiles(host);
}

}  // namespace simhost
