/*
 * Works out the program's folders from the running executable's path, makes and removes files, and
 * finds the KELTO server's install folder in the registry. The program folders are computed on
 * each call; only the install folder is cached, in a process-wide record that any thread may read.
 */
#include "common/base/system/folders.h"

#include <atomic>
#include <mutex>

#include "common/base/system/text.h"
#include "platform/registry/registry.h"
#include "platform/system_info/system_info.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::base {

namespace {

constexpr const char* kKeltoServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KELTOServer";
constexpr const char* kInstallDirValue = "INSTALLDIR";
// A longer value did not fit the reader's buffer and counts as missing.
constexpr std::size_t kMaxInstallDirUnits = 260;

// The value is written once, under the mutex and before found becomes true. After that it must not
// change, since readers then use it without the lock.
struct InstallDirCache {
    std::recursive_mutex mutex;
    std::atomic<bool> found{false};
    std::filesystem::path value;
};

InstallDirCache& Cache() {
    static InstallDirCache cache;
    return cache;
}

std::filesystem::path ReadInstallDir() {
    std::error_code error;
    const auto value = platform::RegistryReadString(kKeltoServerKey, kInstallDirValue, error);
    if (!value) {
        return {};
    }
    // The text ends at its first null character.
    const std::string text = value->substr(0, value->find('\0'));
    // The limit counts units of the converted text, not UTF-8 bytes; exactly 260 still passes.
    if (Utf8ToWide(text).size() > kMaxInstallDirUnits) {
        return {};
    }
    return std::filesystem::path(text);
}

}  // namespace

std::filesystem::path GetModuleDir() {
    return platform::ExecutablePath().parent_path();
}

std::filesystem::path GetRootDir() {
    // Purely a path operation: for /opt/taliq/bin/service the module folder is /opt/taliq/bin and
    // the root /opt/taliq.
    return GetModuleDir().parent_path();
}

std::filesystem::path GetTempDir() {
    return GetRootDir() / "temp";
}

std::filesystem::path GetDumpDir() {
    return GetRootDir() / "dump";
}

std::filesystem::path GetConfigDir() {
    return GetRootDir() / "config";
}

std::filesystem::path CreateTempFileName(const std::filesystem::path& folder) {
    std::error_code error;
    platform::CreatePrivateFolders(folder, error);
    return platform::CreateUniqueFile(folder, ".tmp", error);
}

std::filesystem::path CreateTempFileName() {
    return CreateTempFileName(GetTempDir());
}

bool RemoveFile(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    // Judged by the error and not by the result of remove, which is also false when there was no
    // such file.
    return !error;
}

std::filesystem::path GetInstallDir() {
    auto& cache = Cache();
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished path.
    if (cache.found.load(std::memory_order_acquire)) {
        return cache.value;
    }
    std::lock_guard lock(cache.mutex);
    // Checked again because another thread may have filled the cache during the wait for the lock.
    // Relaxed is enough here, as the mutex already orders the two.
    if (!cache.found.load(std::memory_order_relaxed)) {
        auto value = ReadInstallDir();
        if (value.empty()) {
            // Leaves found false, so a server installed later is noticed without a restart.
            return {};
        }
        cache.value = std::move(value);
        cache.found.store(true, std::memory_order_release);
    }
    return cache.value;
}

}  // namespace taliq::base
