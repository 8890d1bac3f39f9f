#include "orvd/acquire/cpuset_mount/cpuset_mount.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/constants.h"

namespace orv::sched::acquire {
namespace {

struct Mount {
    std::string id;
    std::string parent;
    std::string point;
    std::string type;
    std::string superOptions;
};

bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes a blank, tab, newline or backslash in a mount point as a three-digit octal escape.
std::string Unescaped(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && IsOctalDigit(text[i + 1]) && IsOctalDigit(text[i + 2]) &&
            IsOctalDigit(text[i + 3])) {
            plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// One line of mountinfo: id, parent, device, root, mount point, options, optional fields up to
// "-", then the file-system type, the source and the super options.
bool ParseMountLine(const std::string& line, Mount& mount) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
        words.push_back(word);
    }
    size_t separator = 6;
    while (separator < words.size() && words[separator] != "-") {
        ++separator;
    }
    if (separator + 3 >= words.size()) {
        return false;
    }
    mount = {words[0], words[1], Unescaped(words[4]), words[separator + 1], words[separator + 3]};
    return true;
}

std::vector<Mount> ParseMounts(const std::string& mountInfo) {
    std::istringstream lines(mountInfo);
    std::vector<Mount> mounts;
    for (std::string line; std::getline(lines, line);) {
        Mount mount;
        if (ParseMountLine(line, mount)) {
            mounts.push_back(mount);
        }
    }
    return mounts;
}

bool IsAtOrAbove(const std::string& point, const std::string& dir) {
    if (point == "/" || point == dir) {
        return true;
    }
    return dir.size() > point.size() && dir.compare(0, point.size(), point) == 0 && dir[point.size()] == '/';
}

bool HasOption(const std::string& options, const std::string& name) {
    std::istringstream items(options);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == name) {
            return true;
        }
    }
    return false;
}

// The mount at "/" whose parent lies outside this table (or is itself): the root of what this
// process sees.
const Mount* RootMount(const std::vector<Mount>& mounts) {
    std::set<std::string> ids;
    for (const Mount& mount : mounts) {
        ids.insert(mount.id);
    }
    for (const Mount& mount : mounts) {
        if (mount.point == "/" && (ids.count(mount.parent) == 0 || mount.parent == mount.id)) {
            return &mount;
        }
    }
    return nullptr;
}

// The mount that lookup of dir crosses into from current: a child at the same point is stacked on
// it, and a child at a shallower point hides any child at a deeper one.
const Mount* NextMountOnTheWay(const std::vector<Mount>& mounts, const Mount& current, const std::string& dir) {
    const Mount* next = nullptr;
    for (const Mount& mount : mounts) {
        if (mount.parent == current.id && mount.id != current.id && IsAtOrAbove(mount.point, dir) &&
            (next == nullptr || mount.point.size() < next->point.size())) {
            next = &mount;
        }
    }
    return next;
}

}  // namespace

bool IsCpusetHierarchyIn(const std::string& mountInfo, const std::string& dir) {
    // The kernel lists mounts in no promised stacking order, so what dir shows comes from the mount
    // tree: a later mount at the same point has the one below as its parent.
    std::vector<Mount> mounts = ParseMounts(mountInfo);
    const Mount* visible = RootMount(mounts);
    if (visible == nullptr) {
        return false;
    }
    // A sound table walks down at most once per mount; the bound keeps a looping one from hanging.
    for (size_t step = 0; step < mounts.size(); ++step) {
        const Mount* next = NextMountOnTheWay(mounts, *visible, dir);
        if (next == nullptr) {
            break;
        }
        visible = next;
    }
    return visible->point == dir && visible->type == "cgroup" && HasOption(visible->superOptions, "cpuset");
}

bool IsCpusetHierarchyAt(const std::string& mountInfo, const std::string& path) {
    // A distribution may mount the hierarchy under another name and link this one to it.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    return IsCpusetHierarchyIn(mountInfo, resolved);
}

bool CpusetHierarchyMounted() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return IsCpusetHierarchyAt(text.str(), orv::common::CPUSET_ROOT);
}

}  // namespace orv::sched::acquire
