/*
 * Builds the text of the affinity reply from the inside out: AffinityMapToStr asks each VM for its
 * text, the VM asks each of its NUMA parts, and a part asks each of its groups. Every level fills
 * a stream of its own and returns a finished string, so the functions share no state.
 */
#include "common/vm_affinity.h"

#include <sstream>

namespace orv::common {

namespace {

// A key of the reply body: the name in double quotes and a colon.
std::ostream& Key(std::ostream& out, const char* name) {
    return out << '"' << name << "\":";
}

// Works for any iterable of numbers: {3,5} gives [3,5] and an empty one gives [].
template <typename Numbers>
std::ostream& NumberList(std::ostream& out, const Numbers& numbers) {
    out << '[';
    const char* separator = "";
    for (const auto number : numbers) {
        out << separator << number;
        separator = ",";
    }
    return out << ']';
}

}  // namespace

std::string VmGroup::ToStr() const {
    std::ostringstream out;
    out << '{';
    Key(out, "id") << '"' << id << "\",";
    Key(out, "clusterId") << clusterId << ',';
    // Without the cast the stream would take the uint8_t for a character and write a raw byte.
    Key(out, "layerId") << static_cast<unsigned>(layerId) << ',';
    Key(out, "start") << start << ',';
    Key(out, "nrCpus") << nrCpus << ',';
    Key(out, "usedBitmap");
    // Slot 0 comes first, so four slots with 1 and 2 booked print as 0110.
    for (size_t bit = 0; bit < usedBitmap.size(); ++bit) {
        out << (usedBitmap.test(bit) ? '1' : '0');
    }
    out << ',';
    NumberList(Key(out, "entityPids"), entityPids) << '}';
    return out.str();
}

std::string VmDomainAffinity::ToStr() const {
    std::ostringstream out;
    out << '{';
    Key(out, "numaId") << numaId << ',';
    Key(out, "groups") << '[';
    const char* separator = "";
    for (const VmGroup& group : groups) {
        out << separator << group.ToStr();
        separator = ",";
    }
    out << "],";
    Key(out, "vcpuAffinityInfoMap") << '{';
    separator = "";
    // The map is ordered, so vCPUs appear by ascending number.
    for (const auto& [vcpu, info] : vcpuAffinityInfoMap) {
        out << separator << '"' << vcpu << "\":{";
        Key(out, "vcpu") << info.vcpu << ',';
        Key(out, "pid") << info.pid << ',';
        Key(out, "cpuIdx") << info.cpuIdx << '}';
        separator = ",";
    }
    // The first brace closes the vCPU map, the second the whole object.
    out << "}}";
    return out.str();
}

std::string VmAffinity::ToStr() const {
    std::ostringstream out;
    out << '{';
    Key(out, "uuid") << uuid << ',';
    Key(out, "name") << name << ',';
    Key(out, "tgid") << tgid << ',';
    NumberList(Key(out, "ioThreadIds"), ioThreadIds) << ',';
    Key(out, "domainAffinityMap") << '{';
    const char* separator = "";
    // This map is unordered, so callers can't count on the order of the NUMA nodes.
    for (const auto& [numaId, domain] : domainAffinityMap) {
        out << separator << '"' << numaId << "\":" << domain.ToStr();
        separator = ",";
    }
    out << "}}";
    return out.str();
}

// An empty map gives {}.
std::string AffinityMapToStr(const VmAffinityMap& vms) {
    std::ostringstream body;
    body << "{";
    bool first = true;
    for (const auto& [uuid, affinity] : vms) {
        body << (first ? "" : ",") << "\"" << uuid << "\":" << affinity.ToStr();
        first = false;
    }
    body << "}";
    return body.str();
}

}  // namespace orv::common
