#pragma once

// The KELTO photo store: one zip archive per user, "<id>.zip", under
// <KELTO install>/Files/InfoServer/UserPhotoFiles. The archives come from
// outside this program, so reading one is bounded: only the first regular
// entry's data is taken, to a destination this program chose (entry names
// never become paths), at most kMaxAvatarBytes and kMaxAvatarArchiveEntries.

#include <cstdint>
#include <filesystem>

namespace taliq::logic {

inline constexpr std::uint64_t kMaxAvatarBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxAvatarArchiveEntries = 16;

// Empty while the KELTO install folder is unknown.
std::filesystem::path GetUserPhotoFolder();
// <folder>/<id>.zip, the id signed decimal.
std::filesystem::path GetAvatarArchivePath(const std::filesystem::path& folder, std::int32_t id);
// <program folder>/res/default_avatar.jpg.
std::filesystem::path GetDefaultAvatarPath();

// Outcomes of ExtractAvatar; the number goes into the log line.
enum class ExtractResult : int {
    kOk = 0,
    kCannotOpen = 1,         // missing, not a zip, a folder
    kTooManyEntries = 2,
    kNoRegularEntry = 3,
    kTooLarge = 4,           // declared or actual size over the bound
    kBadEntry = 5,           // encrypted, corrupt, or a read error
    kCannotWrite = 6,        // the destination
    kUnsafeName = 7,         // an entry named as a path out of its folder
};

// Writes the first regular entry's data of `archive` to `destination`
// (created 0600, truncated, never through a link). On any failure the
// destination does not exist afterwards.
ExtractResult ExtractAvatar(const std::filesystem::path& archive,
                            const std::filesystem::path& destination,
                            std::uint64_t max_bytes = kMaxAvatarBytes,
                            std::uint64_t max_entries = kMaxAvatarArchiveEntries);

// A new archive at `archive` holding `picture`, readable by the KELTO server.
// Written beside the target and renamed into place, so a failed write leaves
// no archive that would count as the user's picture.
bool ZipAvatar(const std::filesystem::path& picture, const std::filesystem::path& archive);

}  // namespace taliq::logic
