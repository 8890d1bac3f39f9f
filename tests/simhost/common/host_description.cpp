/*
 * Turns the text description of a simulated host into a HostDescription and answers questions
 * about its CPUs, nodes and cores. ParseHostDescription strips comments, hands each remaining line
 * to ParseLine, and checks what involves several lines once all are read. Both ways to describe
 * CPUs, layout and cluster lines, go through AddCluster, which keeps the clusters consistent. The
 * queries compute their answer from clusters and offline on each call, so no derived state can go
 * stale.
 */
#include "common/host_description.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/text.h"

namespace simhost {

namespace {

bool ParseYesNo(const std::string& word) {
    if (word == "yes") {
        return true;
    }
    if (word == "no") {
        return false;
    }
    throw std::invalid_argument("expected yes or no, got '" + word + "'");
}

int ParseCount(const std::string& word) {
    std::set<int> one = ParseCpuList(word);
    // The digit check is there for a range such as 4-4, which names a single CPU but is not a
    // plain number.
    if (one.size() != 1 || word.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("expected a number, got '" + word + "'");
    }
    return *one.begin();
}

void AddCluster(HostDescription& host, ClusterDescription cluster) {
    // Keeps three rules for the whole description: no cluster is empty, no id repeats, and no CPU
    // is in two clusters. ClusterOf relies on the last one when it returns the first match.
    if (cluster.cpus.empty()) {
        throw std::invalid_argument("cluster " + std::to_string(cluster.id) + " has no CPUs");
    }
    if (host.clusters.count(cluster.id) != 0) {
        throw std::invalid_argument("cluster " + std::to_string(cluster.id) + " given twice");
    }
    for (int cpu : cluster.cpus) {
        for (const auto& [id, other] : host.clusters) {
            if (other.cpus.count(cpu) != 0) {
                throw std::invalid_argument("CPU " + std::to_string(cpu) + " in two clusters");
            }
        }
    }
    host.clusters[cluster.id] = std::move(cluster);
}

// "layout NxCxP": N nodes of C clusters of P CPUs, numbered consecutively from 0.
void AddLayout(HostDescription& host, const std::string& spec) {
    int nodes = 0;
    int clustersPerNode = 0;
    int cpusPerCluster = 0;
    char x1 = 0;
    char x2 = 0;
    std::istringstream in(spec);
    // Reading the last number of "2x2x4" runs into the end of the text and sets eof; in "2x2x4x" a
    // character is left over, so the spec is refused.
    if (!(in >> nodes >> x1 >> clustersPerNode >> x2 >> cpusPerCluster) || x1 != 'x' || x2 != 'x' || nodes <= 0 ||
        clustersPerNode <= 0 || cpusPerCluster <= 0 || !in.eof()) {
        throw std::invalid_argument("expected layout NODESxCLUSTERSxCPUS, got '" + spec + "'");
    }
    int cpu = 0;
    for (int node = 0; node < nodes; ++node) {
        for (int c = 0; c < clustersPerNode; ++c) {
            ClusterDescription cluster;
            // Ids run on across nodes, as cpu does: in 2x2x4 the second cluster of node 1 gets id
            // 1*2+1 = 3 and CPUs 12 to 15.
            cluster.id = node * clustersPerNode + c;
            cluster.node = node;
            for (int k = 0; k < cpusPerCluster; ++k) {
                cluster.cpus.insert(cpu++);
            }
            AddCluster(host, std::move(cluster));
        }
    }
}

void ParseLine(HostDescription& host, const std::string& line) {
    std::vector<std::string> words = SplitWords(line);
    // The caller skips blank lines, so there is at least one word.
    const std::string& key = words[0];
    if (key == "cmdline") {
        // Taken from the line and not from words, so that spacing inside the command line is kept.
        // An empty one is accepted.
        host.cmdline = Trim(Trim(line).substr(key.size()));
        return;
    }
    if (key == "layout" && words.size() == 2) {
        AddLayout(host, words[1]);
        return;
    }
    if (key == "cluster" && words.size() == 6 && words[2] == "node" && words[4] == "cpus") {
        ClusterDescription cluster;
        cluster.id = ParseCount(words[1]);
        cluster.node = ParseCount(words[3]);
        cluster.cpus = ParseCpuList(words[5]);
        AddCluster(host, std::move(cluster));
        return;
    }
    if (key == "threads_per_core" && words.size() == 2) {
        host.threadsPerCore = ParseCount(words[1]);
        // ThreadSiblings divides by this value, so zero must not get in.
        if (host.threadsPerCore < 1) {
            throw std::invalid_argument("threads_per_core must be at least 1");
        }
        return;
    }
    if (key == "offline" && words.size() == 2) {
        host.offline = ParseCpuList(words[1]);
        return;
    }
    if (key == "tunables" && words.size() == 2) {
        host.tunables = ParseYesNo(words[1]);
        return;
    }
    if (key == "preferred_cpus" && words.size() == 2) {
        host.preferredCpus = ParseYesNo(words[1]);
        return;
    }
    // A known key with the wrong number of words ends here too.
    throw std::invalid_argument("unknown line '" + Trim(line) + "'");
}

}  // namespace

std::set<int> HostDescription::AllCpus() const {
    std::set<int> cpus;
    for (const auto& [id, cluster] : clusters) {
        cpus.insert(cluster.cpus.begin(), cluster.cpus.end());
    }
    return cpus;
}

std::set<int> HostDescription::OnlineCpus() const {
    std::set<int> cpus;
    for (int cpu : AllCpus()) {
        if (offline.count(cpu) == 0) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

std::set<int> HostDescription::NodeCpus(int node, bool onlineOnly) const {
    std::set<int> cpus;
    for (const auto& [id, cluster] : clusters) {
        if (cluster.node != node) {
            continue;
        }
        for (int cpu : cluster.cpus) {
            if (!onlineOnly || offline.count(cpu) == 0) {
                cpus.insert(cpu);
            }
        }
    }
    return cpus;
}

std::set<int> HostDescription::Nodes() const {
    std::set<int> nodes;
    for (const auto& [id, cluster] : clusters) {
        nodes.insert(cluster.node);
    }
    return nodes;
}

const ClusterDescription& HostDescription::ClusterOf(int cpu) const {
    // The result refers into clusters, so it must not outlive the description or the removal of
    // that cluster.
    for (const auto& [id, cluster] : clusters) {
        if (cluster.cpus.count(cpu) != 0) {
            return cluster;
        }
    }
    throw std::out_of_range("CPU " + std::to_string(cpu) + " is not in the description");
}

std::set<int> HostDescription::ThreadSiblings(int cpu) const {
    const ClusterDescription& cluster = ClusterOf(cpu);
    std::vector<int> ordered(cluster.cpus.begin(), cluster.cpus.end());
    size_t index = 0;
    // Ends without a bounds check because ClusterOf returned a cluster that contains cpu.
    while (ordered[index] != cpu) {
        ++index;
    }
    // With CPUs 4 to 7 and two threads per core, CPU 6 has index 2 and so core 1, which covers
    // indexes 2 and 3: the siblings are 6 and 7, or just 6 while 7 is offline.
    size_t core = index / static_cast<size_t>(threadsPerCore);
    std::set<int> siblings;
    // The size limit matters when the cluster's last core is incomplete, as with three CPUs and
    // two threads per core.
    for (size_t k = core * threadsPerCore; k < ordered.size() && k < (core + 1) * threadsPerCore; ++k) {
        if (offline.count(ordered[k]) == 0) {
            siblings.insert(ordered[k]);
        }
    }
    return siblings;
}

HostDescription ParseHostDescription(const std::string& text, const std::string& origin) {
    HostDescription host;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string content = Trim(line.substr(0, line.find('#')));
        if (content.empty()) {
            continue;
        }
        try {
            ParseLine(host, line.substr(0, line.find('#')));
        } catch (const std::exception& e) {
            // Blank and comment lines are counted as well, so the number matches the text as an
            // editor shows it.
            throw std::runtime_error(origin + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    if (host.clusters.empty()) {
        throw std::runtime_error(origin + ": no CPUs described");
    }
    // Checked after the loop because an offline line may stand before the lines that describe its
    // CPUs.
    std::set<int> all = host.AllCpus();
    for (int cpu : host.offline) {
        if (all.count(cpu) == 0) {
            throw std::runtime_error(origin + ": offline CPU " + std::to_string(cpu) + " is not described");
        }
    }
    if (host.offline.count(0) != 0) {
        throw std::runtime_error(origin + ": CPU 0 cannot be offline");
    }
    return host;
}

HostDescription LoadHostDescription(const std::string& path) {
    return ParseHostDescription(ReadFile(path), path);
}

}  // namespace simhost
