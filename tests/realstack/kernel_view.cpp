/*
 * Turns the text the kernel publishes under /proc into sets, maps and booleans, reading it afresh
 * on each call and keeping no state. Affinity takes the longest path: one field is cut out of a
 * thread's status file and its list text becomes a CpuSet. Threads can vanish between calls, so a
 * missing directory or field gives an empty result, not an error.
 */
#include "kernel_view.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "command.h"

namespace orv::realstack {

namespace {

std::string TaskDir(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/task/";
}

// Digits only: signs, blanks and directory entries such as ".." are refused, and value is then
// left as it was.
bool ParseNumber(const std::string& text, int& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::atoi(text.c_str());
    return true;
}

}  // namespace

CpuSet ParseCpuList(const std::string& text) {
    CpuSet cpus;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        // Without a dash both ends parse the whole item, so "5" becomes the range 5-5. One bad
        // item, such as "3-1" or "2-", discards the CPUs gathered before it too.
        if (!ParseNumber(item.substr(0, dash), first) ||
            !ParseNumber(dash == std::string::npos ? item : item.substr(dash + 1), last) || last < first) {
            return {};
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

std::string FormatCpuSet(const CpuSet& cpus) {
    std::string text;
    for (auto it = cpus.begin(); it != cpus.end();) {
        int first = *it;
        int last = first;
        // Moves the outer loop's iterator past the run: {0, 1, 2, 5} yields first 0 and last 2,
        // then 5 alone, hence "0-2,5".
        for (++it; it != cpus.end() && *it == last + 1; ++it) {
            last = *it;
        }
        text += (text.empty() ? "" : ",") + std::to_string(first);
        if (last != first) {
            text += "-" + std::to_string(last);
        }
    }
    return text;
}

std::string ThreadStatusField(pid_t pid, pid_t tid, const std::string& field) {
    std::stringstream in(ReadWholeFile(TaskDir(pid) + std::to_string(tid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so "Cpus_allowed" does not match the
        // "Cpus_allowed_list" line.
        if (line.compare(0, field.size() + 1, field + ":") != 0) {
            continue;
        }
        size_t value = line.find_first_not_of(" \t", field.size() + 1);
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

CpuSet AllowedCpus(pid_t pid, pid_t tid) {
    return ParseCpuList(ThreadStatusField(pid, tid, "Cpus_allowed_list"));
}

std::map<pid_t, std::string> ThreadNames(pid_t pid) {
    std::map<pid_t, std::string> names;
    DIR* dir = opendir(TaskDir(pid).c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        int tid = 0;
        if (!ParseNumber(entry->d_name, tid)) {
            continue;
        }
        std::string comm = ReadWholeFile(TaskDir(pid) + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        names[tid] = comm;
    }
    closedir(dir);
    return names;
}

bool ThreadExists(pid_t pid, pid_t tid) {
    return access((TaskDir(pid) + std::to_string(tid)).c_str(), F_OK) == 0;
}

bool ProcessRuns(pid_t pid) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold blanks or ')', so only the last ')' surely ends it;
    // the state letter comes two characters later.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace orv::realstack
