#include "platform/machine_root/machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace taliq::platform {

namespace {

bool MakeFolder(const std::filesystem::path& path, std::error_code& error) {
    if (::mkdir(path.c_str(), 0770) == 0) {
        // The umask may have taken group bits away. Set-group-id: what is made
        // inside belongs to the folder's group, so every member can reach it.
        ::chmod(path.c_str(), 02770);
        return true;
    }
    if (errno == EEXIST && std::filesystem::is_directory(path, error)) {
        return true;
    }
    if (!error) {
        error = std::error_code(errno, std::generic_category());
    }
    return false;
}

}  // namespace

std::filesystem::path MachineRoot() {
    const char* root = std::getenv(kMachineRootVariable);
    return (root != nullptr && *root != '\0') ? std::filesystem::path(root)
                                              : std::filesystem::path(kDefaultMachineRoot);
}

std::filesystem::path MachineFolder(std::string_view name, std::error_code& error) {
    error.clear();
    const auto root = MachineRoot();
    std::filesystem::create_directories(root.parent_path(), error);
    if (error || !MakeFolder(root, error)) {
        return {};
    }
    auto folder = root / name;
    if (!MakeFolder(folder, error)) {
        return {};
    }
    return folder;
}

}  // namespace taliq::platform
