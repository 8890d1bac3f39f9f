/*
 * Gives the process a mount table of its own and then rearranges what it sees there.
 * EnterPrivateMountNamespace has to succeed before the other functions run, or their mounts would
 * land in the machine's own tree. Failing to get the namespace throws NamespaceUnavailable, while
 * later failures throw a plain runtime_error, so a caller can tell a skipped run from a broken
 * one.
 */
#include "launcher/mounts.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/text.h"

namespace simhost {

namespace {

// Reads errno when called, so no other system call may come between the failure and this.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

ino_t MountNamespaceInode() {
    struct stat st {};
    if (::stat("/proc/self/ns/mnt", &st) != 0) {
        throw NamespaceUnavailable(Errno("cannot inspect /proc/self/ns/mnt"));
    }
    return st.st_ino;
}

// Any mount still marked shared would carry our fixtures to the machine's namespace.
void CheckNoSharedMount() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        throw NamespaceUnavailable("cannot read /proc/self/mountinfo");
    }
    std::string line;
    while (std::getline(in, line)) {
        // The propagation fields stand before the " - " separator. In "36 35 8:1 / /mnt rw
        // shared:1 - ext4 ..." only the part up to "shared:1" is searched, so a source or option
        // after it cannot match.
        std::string head = line.substr(0, line.find(" - "));
        if (head.find(" shared:") != std::string::npos) {
            throw NamespaceUnavailable("mount still shared after making / private: " + line);
        }
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        throw std::runtime_error(Errno("cannot list " + dir));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace

void EnterPrivateMountNamespace() {
    ino_t before = MountNamespaceInode();
    if (::unshare(CLONE_NEWNS) != 0) {
        throw NamespaceUnavailable(Errno("cannot create a mount namespace (unshare)"));
    }
    // The new namespace starts with copies that keep their propagation type. This must follow
    // unshare: done earlier, it would change the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw NamespaceUnavailable(Errno("cannot make / private in the new mount namespace"));
    }
    if (MountNamespaceInode() == before) {
        throw NamespaceUnavailable("still in the machine's mount namespace after unshare");
    }
    CheckNoSharedMount();
}

void MountTmpfs(const std::string& target, const std::string& options) {
    if (::mount("simhost", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::runtime_error(Errno("cannot mount a tmpfs on " + target));
    }
}

void BindMount(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        throw std::runtime_error(Errno("cannot bind " + source + " on " + target));
    }
}

void ShadowDirectory(const std::string& dir, const std::string& staging, const std::set<std::string>& hide,
                     bool readOnly) {
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0) {
        throw std::runtime_error(Errno("cannot inspect " + dir));
    }
    MakeDirs(staging);
    // This comes before the tmpfs, which covers the original entries; from then on they are
    // reached through `staging`.
    BindMount(dir, staging);
    // Rebuilds the permission digits in octal: rwxr-xr-x gives 7, 5 and 5, so "mode=0755". Set-id
    // and sticky bits are not carried over.
    MountTmpfs(dir, "mode=0" + std::to_string((dirStat.st_mode >> 6) & 7) + std::to_string((dirStat.st_mode >> 3) & 7) +
                        std::to_string(dirStat.st_mode & 7));
    for (const std::string& name : ListDirectory(staging)) {
        if (hide.count(name) != 0) {
            continue;
        }
        std::string from = staging + "/" + name;
        std::string to = dir + "/" + name;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) {
            continue;  // vanished meanwhile
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
            if (n < 0 || ::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
                throw std::runtime_error(Errno("cannot copy the link " + from));
            }
            continue;
        }
        // A bind mount needs an existing target of a matching kind: a directory for a directory,
        // an empty file for anything else.
        if (S_ISDIR(st.st_mode)) {
            MakeDirs(to, st.st_mode & 07777);
        } else {
            WriteFile(to, "", st.st_mode & 07777);
        }
        BindMount(from, to);
        // The kernel ignores the read-only flag when a bind is first made, so it takes a second,
        // remounting call.
        if (readOnly && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            throw std::runtime_error(Errno("cannot make " + to + " read-only"));
        }
    }
    // The entries put back are mounts of their own and outlive this one. Detaching uncovers the
    // empty scratch directory, which rmdir can then remove.
    if (::umount2(staging.c_str(), MNT_DETACH) != 0 || ::rmdir(staging.c_str()) != 0) {
        throw std::runtime_error(Errno("cannot unmount " + staging));
    }
}

}  // namespace simhost
