#include "orvd/acquire/cpuset_mount/cpuset_mount.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/constants.h"

namespace orv::sched::acquire {
namespace {

struct Mount {
    std::string point;
    std::string type;
    std::string superOptions;
};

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
    mount = {words[4], words[separator + 1], words[separator + 3]};
    return true;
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

}  // namespace

bool IsCpusetHierarchyIn(const std::string& mountInfo, const std::string& dir) {
    std::istringstream lines(mountInfo);
    Mount visible;
    for (std::string line; std::getline(lines, line);) {
        Mount mount;
        if (ParseMountLine(line, mount) && IsAtOrAbove(mount.point, dir)) {
            visible = mount;
        }
    }
    return visible.point == dir && visible.type == "cgroup" && HasOption(visible.superOptions, "cpuset");
}

bool CpusetHierarchyMounted() {
    // A distribution may mount the hierarchy under another name and link this one to it.
    char resolved[PATH_MAX];
    if (realpath(orv::common::CPUSET_ROOT.c_str(), resolved) == nullptr) {
        return false;
    }
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return IsCpusetHierarchyIn(text.str(), resolved);
}

}  // namespace orv::sched::acquire
