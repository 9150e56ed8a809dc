#pragma once

// The KELTO photo store laid out in a temporary folder, archives made with
// minizip as a KELTO server (or an attacker) would make them, and the
// activated accounts the test chooses.

#include <minizip/zip.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "service/organization/avatar/avatar_archive.h"
#include "service/organization/organization_fixture.h"
#include "service/organization/orgsync/presence_components.h"

namespace taliq::test {

struct ZipEntry {
    std::string name;
    std::string data;
    // When set, the entry is written as made on a Unix host, with this mode in
    // the high half of its external attributes (type bits included or not).
    std::uint32_t unix_mode = 0;
};

// A new archive of `entries`, in order; a name ending in '/' is a folder.
inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(archive, nullptr) << path;
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info{};
        // "Version made by": host 3 (Unix) in the high byte, zip 2.0 below.
        uLong made_by = 0;
        if (entry.unix_mode != 0) {
            info.external_fa = static_cast<uLong>(entry.unix_mode) << 16;
            made_by = (3u << 8) | 20u;
        }
        ASSERT_EQ(zipOpenNewFileInZip4_64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr,
                                          0, nullptr, Z_DEFLATED, 9, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, made_by, 0, 0),
                  ZIP_OK);
        if (!entry.data.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(archive, entry.data.data(),
                                          static_cast<unsigned>(entry.data.size())),
                      ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(archive), ZIP_OK);
    }
    ASSERT_EQ(zipClose(archive, nullptr), ZIP_OK);
}

// Seconds since 1970 UTC as a file time.
inline std::filesystem::file_time_type FileTime(std::int64_t seconds) {
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds(seconds)});
}

inline std::int64_t Seconds(const std::filesystem::path& path) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path))
                   .time_since_epoch())
        .count();
}

class FakeActivatedAccounts : public logic::NullActivatedAccountMonitor {
public:
    void Set(std::vector<std::string> accounts) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(accounts);
    }
    std::vector<std::string> GetActivatedAccounts() const override {
        std::lock_guard lock(mutex_);
        return accounts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> accounts_;
};

// Every file below `folder`, relative to it, sorted.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace taliq::test
