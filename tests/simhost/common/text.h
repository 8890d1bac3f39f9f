#ifndef SIMHOST_COMMON_TEXT_H
#define SIMHOST_COMMON_TEXT_H

#include <set>
#include <string>
#include <vector>

namespace simhost {

// Parses a kernel-style CPU list ("0-3,8,10-11"; blanks also separate items); throws std::invalid_argument.
std::set<int> ParseCpuList(const std::string& text);
// Formats a CPU set the way the kernel prints lists: ranges joined by commas, no line feed.
std::string FormatCpuList(const std::set<int>& cpus);

std::vector<std::string> SplitWords(const std::string& line);
std::string Trim(const std::string& text);

// Whole-file helpers; they throw std::runtime_error naming the path on failure.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
void MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace simhost

#endif
