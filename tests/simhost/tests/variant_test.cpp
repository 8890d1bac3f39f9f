// Each case runs in a host of its own kind (see CMakeLists.txt): library variants and the
// dynamic-affinity kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "testkit/simhost.h"
#include "tests/libvirt_client.h"

namespace simhost::test {
namespace {

// When exists is false the ids are zero, which is also root's id, so the tests assert exists
// before they compare owners.
struct Owner {
    bool exists;
    uid_t uid;
    gid_t gid;
};

Owner LibraryOwner() {
    struct stat st {};
    // stat follows symbolic links, so the owner reported is that of the file the path finally
    // leads to.
    if (::stat(kLibvirtPath, &st) != 0) {
        return {false, 0, 0};
    }
    return {true, st.st_uid, st.st_gid};
}

// Uses dlopen directly because constructing a LibvirtClient would throw on the symbol this variant
// lacks. The two symbols expected to be present show that the library is otherwise loadable and
// not just empty.
TEST(LibvirtVariant, LacksVirDomainGetIOThreadInfo) {
    void* handle = ::dlopen(kLibvirtPath, RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(::dlsym(handle, "virDomainGetIOThreadInfo"), nullptr);
    EXPECT_NE(::dlsym(handle, "virDomainIOThreadInfoFree"), nullptr);
    EXPECT_NE(::dlsym(handle, "virConnectOpen"), nullptr);
    ::dlclose(handle);
}

TEST(LibvirtVariant, OwnedByGroup1000) {
    Owner owner = LibraryOwner();
    ASSERT_TRUE(owner.exists);
    EXPECT_EQ(owner.uid, 0u);
    EXPECT_EQ(owner.gid, 1000u);
}

TEST(LibvirtVariant, OwnedByUser1000) {
    Owner owner = LibraryOwner();
    ASSERT_TRUE(owner.exists);
    EXPECT_EQ(owner.uid, 1000u);
    EXPECT_EQ(owner.gid, 0u);
}

// The library's directory may hold the C library or the dynamic loader: those stay.
TEST(LibvirtVariant, Absent) {
    EXPECT_FALSE(LibraryOwner().exists);
    EXPECT_EQ(std::system("/bin/true"), 0) << "dynamically linked programs still run";
}

TEST(LibvirtVariant, NotALibrary) {
    Owner owner = LibraryOwner();
    ASSERT_TRUE(owner.exists);
    EXPECT_EQ(owner.uid, 0u);
    EXPECT_EQ(owner.gid, 0u);
    EXPECT_EQ(::dlopen(kLibvirtPath, RTLD_LAZY), nullptr);
}

TEST(DynamicAffinityHost, EveryCpusetHasPreferredCpus) {
    VmSpec spec;
    spec.name = "pref";
    spec.vcpus = 2;
    spec.ioThreads = {{1, "0-3"}};
    Vm vm = StartVm(spec);
    // A lone newline is an empty CPU list: the file is there, but no preferred CPUs are set.
    EXPECT_EQ(CgroupFile(vm, "vcpu0/cpuset.preferred_cpus"), "\n");
    EXPECT_EQ(CgroupFile(vm, "vcpu1/cpuset.preferred_cpus"), "\n");
    EXPECT_EQ(CgroupFile(vm, "iothread1/cpuset.preferred_cpus"), "\n");
    EXPECT_EQ(CgroupFile(vm, "emulator/cpuset.preferred_cpus"), "\n");
    std::map<std::string, std::string> files = CpusetFiles();
    EXPECT_EQ(files.count("cpuset.preferred_cpus"), 1u) << "machine.slice too";
    StopVm("pref");
}

}  // namespace
}  // namespace simhost::test
