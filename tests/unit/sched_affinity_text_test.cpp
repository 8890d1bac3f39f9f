// The affinity reply body: the three text forms and the body that wraps them, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/vm_affinity.h"

namespace orv::test {
namespace {

using common::DynamicBitset;
using common::VcpuAffinityInfo;
using common::VmAffinity;
using common::VmAffinityMap;
using common::VmDomainAffinity;
using common::VmGroup;

// Text bits run left to right, so character i sets bit i and "0001" books bit 3. domainId gets a
// marker that no expected text holds, so a body that started to print it would fail. layerId keeps
// its default, which the cases expect to print as 0.
VmGroup Group(const std::string& id, uint16_t clusterId, int32_t start, int32_t nrCpus, const std::string& bits,
              std::set<int32_t> pids) {
    VmGroup group;
    group.domainId = "not-printed";
    group.id = id;
    group.clusterId = clusterId;
    group.start = start;
    group.nrCpus = nrCpus;
    // The bitmap is as long as the string, so "" gives one of size 0 and the loop below does
    // nothing.
    group.usedBitmap = DynamicBitset(bits.size());
    for (size_t bit = 0; bit < bits.size(); ++bit) {
        group.usedBitmap.set(bit, bits[bit] == '1');
    }
    group.entityPids = std::move(pids);
    return group;
}

// Each thread is filed under its own vcpu number; two entries with the same number would leave
// only the later one.
VmDomainAffinity Domain(uint16_t numaId, std::vector<VmGroup> groups, std::vector<VcpuAffinityInfo> vcpus) {
    VmDomainAffinity domain;
    domain.numaId = numaId;
    domain.groups = std::move(groups);
    for (const VcpuAffinityInfo& vcpu : vcpus) {
        domain.vcpuAffinityInfoMap[vcpu.vcpu] = vcpu;
    }
    return domain;
}

VmAffinity Vm(std::set<int32_t> ioThreadIds, std::vector<VmDomainAffinity> domains) {
    VmAffinity vm;
    vm.uuid = "u1";
    // The quotes inside the name are there to show that the body copies them without a backslash.
    vm.name = "vm \"one\"";
    vm.tgid = 4242;
    vm.ioThreadIds = std::move(ioThreadIds);
    for (const VmDomainAffinity& domain : domains) {
        vm.domainAffinityMap[domain.numaId] = domain;
    }
    return vm;
}

// Holding a function rather than a finished string means that ToStr runs inside the test, not
// while the table is being built.
struct TextCase {
    const char* name;
    std::function<std::string()> text;
    std::string expected;
};

const std::vector<TextCase> TEXT_CASES{
    {"GroupOfTwoSlotsWithTwoThreads",
     [] {
         return Group("u1_0_0_0", 0, 0, 2, "1100", {102, 101}).ToStr();
     },
     R"({"id":"u1_0_0_0","clusterId":0,"layerId":0,"start":0,"nrCpus":2,"usedBitmap":1100,"entityPids":[101,102]})"},
    {"GroupWithAnEmptyBitmapAndNoThread", [] { return Group("u1_1_3_0", 3, 2, 1, "", {}).ToStr(); },
     R"({"id":"u1_1_3_0","clusterId":3,"layerId":0,"start":2,"nrCpus":1,"usedBitmap":,"entityPids":[]})"},
    {"GroupLayerIdIsANumber",
     [] {
         // Edge values in one go: the largest uint16_t, a negative start, no CPUs and a negative
         // thread id. layerId has to be set afterwards because Group does not take it, and 255
         // must come out as digits, where a one-byte integer sent straight to a stream would come
         // out as a character.
         VmGroup group = Group("g", 65535, -1, 0, "0", {-5});
         group.layerId = 255;
         return group.ToStr();
     },
     R"({"id":"g","clusterId":65535,"layerId":255,"start":-1,"nrCpus":0,"usedBitmap":0,"entityPids":[-5]})"},
    {"DomainWithAPlacedAndAnUnplacedThread",
     [] {
         // The threads are given as 2 then 0 but must be printed as 0 then 2, each under its
         // quoted number. A cpuIdx of -1 is printed as it is, not left out.
         return Domain(1, {Group("u1_1_2_0", 2, 3, 1, "0001", {201, 202})}, {{2, 202, -1}, {0, 201, 11}}).ToStr();
     },
     R"({"numaId":1,"groups":[{"id":"u1_1_2_0","clusterId":2,"layerId":0,"start":3,"nrCpus":1,"usedBitmap":0001,)"
     R"("entityPids":[201,202]}],"vcpuAffinityInfoMap":{"0":{"vcpu":0,"pid":201,"cpuIdx":11},)"
     R"("2":{"vcpu":2,"pid":202,"cpuIdx":-1}}})"},
    {"DomainGroupsInListOrderSeparatedByCommas",
     [] {
         return Domain(0, {Group("a", 0, 0, 1, "1", {1}), Group("b", 1, 0, 1, "1", {2})}, {}).ToStr();
     },
     R"({"numaId":0,"groups":[{"id":"a","clusterId":0,"layerId":0,"start":0,"nrCpus":1,"usedBitmap":1,"entityPids":[1]},)"
     R"({"id":"b","clusterId":1,"layerId":0,"start":0,"nrCpus":1,"usedBitmap":1,"entityPids":[2]}],)"
     R"("vcpuAffinityInfoMap":{}})"},
    {"EmptyDomain", [] { return Domain(0, {}, {}).ToStr(); }, R"({"numaId":0,"groups":[],"vcpuAffinityInfoMap":{}})"},
    {"VmWithoutIoThreadsAndDomainsUnquotedAndUnescaped", [] { return Vm({}, {}).ToStr(); },
     R"({"uuid":u1,"name":vm "one","tgid":4242,"ioThreadIds":[],"domainAffinityMap":{}})"},
    {"VmWithIoThreadsAndOneDomain",
     [] {
         return Vm({2, 1}, {Domain(1, {}, {{3, 303, 8}})}).ToStr();
     },
     R"({"uuid":u1,"name":vm "one","tgid":4242,"ioThreadIds":[1,2],"domainAffinityMap":)"
     R"({"1":{"numaId":1,"groups":[],"vcpuAffinityInfoMap":{"3":{"vcpu":3,"pid":303,"cpuIdx":8}}}}})"},
};

class AffinityText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AffinityText, IsWrittenByteForByte) {
    EXPECT_EQ(GetParam().text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, AffinityText, ::testing::ValuesIn(TEXT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Two NUMA parts: the map's own order, each part once, separated by one comma.
TEST(AffinityTextMap, VmWithTwoDomainsListsEachPartOnce) {
    const std::string text = Vm({}, {Domain(0, {}, {}), Domain(1, {}, {})}).ToStr();
    const std::string part0 = R"("0":{"numaId":0,"groups":[],"vcpuAffinityInfoMap":{}})";
    const std::string part1 = R"("1":{"numaId":1,"groups":[],"vcpuAffinityInfoMap":{}})";
    const std::string head = R"({"uuid":u1,"name":vm "one","tgid":4242,"ioThreadIds":[],"domainAffinityMap":{)";
    // Both orders pass, so the result does not hang on how domainAffinityMap iterates. A missing
    // or trailing comma, or a part printed twice, matches neither string.
    EXPECT_TRUE(text == head + part0 + "," + part1 + "}}" || text == head + part1 + "," + part0 + "}}") << text;
}

// The reply body: per VM its quoted UUID, a colon and its text, one comma between VMs, in the
// hash map's order, so every order of the entries is a right body and nothing else is.
struct BodyCase {
    const char* name;
    std::vector<VmAffinity> vms;
    std::vector<std::string> entries;  // one per VM, in any order
};

// Names the case in test listings instead of its bytes.
void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.name;
}

VmAffinity VmAs(const std::string& uuid, const std::string& name, int32_t tgid, VmAffinity vm) {
    vm.uuid = uuid;
    vm.name = name;
    vm.tgid = tgid;
    return vm;
}

const std::vector<BodyCase> BODY_CASES{
    {"NoVm", {}, {}},
    {"OneVm",
     {VmAs("u1", "one", 11, Vm({}, {}))},
     {R"("u1":{"uuid":u1,"name":one,"tgid":11,"ioThreadIds":[],"domainAffinityMap":{}})"}},
    {"ThreeVmsSeparatedByOneCommaEach",
     {VmAs("u1", "one", 11, Vm({}, {})),
      VmAs("u2", "two", 22, Vm({3}, {Domain(1, {Group("u2_1_2_0", 2, 0, 1, "1000", {221})}, {{0, 221, 8}})})),
      VmAs("u3", "three", 33, Vm({}, {Domain(0, {}, {})}))},
     {R"("u1":{"uuid":u1,"name":one,"tgid":11,"ioThreadIds":[],"domainAffinityMap":{}})",
      R"("u2":{"uuid":u2,"name":two,"tgid":22,"ioThreadIds":[3],"domainAffinityMap":{"1":{"numaId":1,"groups":)"
      R"([{"id":"u2_1_2_0","clusterId":2,"layerId":0,"start":0,"nrCpus":1,"usedBitmap":1000,"entityPids":[221]}],)"
      R"("vcpuAffinityInfoMap":{"0":{"vcpu":0,"pid":221,"cpuIdx":8}}}}})",
      R"("u3":{"uuid":u3,"name":three,"tgid":33,"ioThreadIds":[],"domainAffinityMap":{"0":{"numaId":0,"groups":[],)"
      R"("vcpuAffinityInfoMap":{}}}})"}},
};

// Every body that lists each entry once, in some order.
std::set<std::string> BodiesInAnyOrder(std::vector<std::string> entries) {
    std::set<std::string> bodies;
    std::sort(entries.begin(), entries.end());
    do {
        std::string body = "{";
        for (size_t i = 0; i < entries.size(); ++i) {
            body += (i == 0 ? "" : ",") + entries[i];
        }
        bodies.insert(body + "}");
    } while (std::next_permutation(entries.begin(), entries.end()));
    return bodies;
}

class AffinityBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AffinityBody, ListsEachVmOnceInSomeOrder) {
    VmAffinityMap vms;
    for (const VmAffinity& vm : GetParam().vms) {
        vms[vm.uuid] = vm;
    }
    const std::set<std::string> bodies = BodiesInAnyOrder(GetParam().entries);
    const std::string body = common::AffinityMapToStr(vms);
    EXPECT_EQ(bodies.count(body), 1U) << "in none of the " << bodies.size() << " orders: " << body;
}

INSTANTIATE_TEST_SUITE_P(Bodies, AffinityBody, ::testing::ValuesIn(BODY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::test
