#ifndef SIMHOST_LAUNCHER_MOUNTS_H
#define SIMHOST_LAUNCHER_MOUNTS_H

#include <set>
#include <stdexcept>
#include <string>

namespace simhost {

// Thrown when the launcher cannot get a private mount namespace; the run is then skipped.
struct NamespaceUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Enters a new mount namespace whose mounts propagate nowhere, and checks that it did.
void EnterPrivateMountNamespace();

void MountTmpfs(const std::string& target, const std::string& options = "mode=0755");
void BindMount(const std::string& source, const std::string& target);
// Lays a tmpfs over an existing directory and puts its entries back (directories and files by
// bind mount, symbolic links copied), leaving out the names in `hide`. `staging` is a scratch
// directory outside `dir` on a file system of our own; it is removed afterwards.
// With `readOnly` the entries put back cannot be written through the overlay.
void ShadowDirectory(const std::string& dir, const std::string& staging, const std::set<std::string>& hide,
                     bool readOnly);

}  // namespace simhost

#endif
