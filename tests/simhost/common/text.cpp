/*
 * Converts between kernel-style CPU lists and sets of CPU numbers, and reads and writes small
 * files whole. Parsing splits the text into words and checks both ends of an item before its CPUs
 * enter the set. The file helpers turn a failed system call into an exception that carries the
 * path and the errno text.
 */
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simhost {

namespace {

// Only digits pass, so a sign or an empty end as in "3-" is refused. The limit of six digits keeps
// std::stoi from overflowing.
int ParseNumber(const std::string& text, const std::string& whole) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) {
        throw std::invalid_argument("bad CPU list: " + whole);
    }
    return std::stoi(text);
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::set<int> ParseCpuList(const std::string& text) {
    std::set<int> cpus;
    std::string normalized = text;
    for (char& c : normalized) {
        if (c == ',' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    for (const std::string& item : SplitWords(normalized)) {
        size_t dash = item.find('-');
        // Without a dash, substr(0, npos) yields the whole item and both ends are equal. "1-2-3"
        // splits into "1" and "2-3", and the second part fails the digit check.
        int first = ParseNumber(item.substr(0, dash), text);
        int last = dash == std::string::npos ? first : ParseNumber(item.substr(dash + 1), text);
        if (last < first) {
            throw std::invalid_argument("bad CPU list: " + text);
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

std::string FormatCpuList(const std::set<int>& cpus) {
    std::string out;
    auto it = cpus.begin();
    while (it != cpus.end()) {
        int first = *it;
        int last = first;
        // Extends the range while the next CPU follows directly: {0,1,2,3,8,10,11} becomes
        // "0-3,8,10-11". An empty set gives an empty string.
        for (++it; it != cpus.end() && *it == last + 1; ++it) {
            last = *it;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(first);
        if (last != first) {
            out += '-' + std::to_string(last);
        }
    }
    return out;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(ErrnoText("cannot read", path));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error(ErrnoText("cannot write", path));
    }
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close, which may overwrite errno.
            std::string message = ErrnoText("cannot write", path);
            ::close(fd);
            throw std::runtime_error(message);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void MakeDirs(const std::string& path, unsigned mode) {
    // Creates each prefix in turn: "/run/simhost" makes "/run", then the full path once find
    // returns npos. Existing entries are accepted.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            throw std::runtime_error(ErrnoText("cannot create directory", prefix));
        }
    }
}

}  // namespace simhost
