#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>

namespace taliq::logic {

inline constexpr const char* kAvatarUploadTimesFileName = "AvatarUploadTimes";

// KELTO user id -> seconds since 1970 UTC when that user's picture was last
// dealt with.
using AvatarUploadTimes = std::map<std::int32_t, std::int64_t>;

// The table kept across restarts in "AvatarUploadTimes" (config folder): one
// "id,time" line per user, CRLF, ascending id. No state of its own.
class AvatarUploadTimeStorage {
public:
    // Empty when the file cannot be opened (logged). Lines that are not two
    // whole signed decimals in range around one ',' are skipped silently; a
    // later line for an id wins.
    static AvatarUploadTimes Load(const std::filesystem::path& path);
    // Writes the whole table through a temporary file renamed over the old
    // one, so a failed save (logged) leaves the previous table whole.
    static bool Save(const std::filesystem::path& path, const AvatarUploadTimes& times);

    // One line without its line end; false when it is not an entry.
    static bool ParseLine(std::string_view line, std::int32_t& id, std::int64_t& time);
};

}  // namespace taliq::logic
