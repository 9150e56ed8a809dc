#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taliq::base {
class ConfigStorage;
}

namespace taliq::logic {

inline constexpr const char* kConfigFileName = "Config.cfg";
inline constexpr const char* kClientKeyFileName = "keltoclient.ini";

inline constexpr const char* kVidKey = "Vid";
inline constexpr const char* kSessionKeyKey = "SessionKey";
inline constexpr const char* kRefreshTokenKey = "RefreshToken";
inline constexpr const char* kHasUpgradedToTaliqKey = "HasUpgradedToTaliqKey";
inline constexpr const char* kLastDepartmentVersionKey = "LastDepartmentVersion";
inline constexpr const char* kLastUserVersionKey = "LastUserVersion";
// Rows of each list in the last upload, beside its version: a deleted row can
// leave the highest version as it was.
inline constexpr const char* kLastDepartmentCountKey = "LastDepartmentCount";
inline constexpr const char* kLastUserCountKey = "LastUserCount";
inline constexpr const char* kLocalMaxMessageIdKey = "LocalMaxMessageId";

// The service's typed access to "Config.cfg", which the wizard reads and
// writes too, and to the client key file the wizard writes. Any thread may
// call it: every call is one locked operation of the settings store. The
// in-memory settings are those of the last load (construction or Reload).
class ConfigManager {
public:
    // The config folder of the installation (root/config).
    ConfigManager();
    explicit ConfigManager(const std::filesystem::path& config_dir);
    ~ConfigManager();

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    void Reload();

    std::uint64_t GetVid();
    void SetVid(std::uint64_t vid);
    std::string GetSessionKey();
    void SetSessionKey(const std::string& session_key);
    std::string GetRefreshToken();
    void SetRefreshToken(const std::string& refresh_token);
    // The three credentials of a login, saved under one hold of the file's
    // lock so no reader sees one login's vid with another's keys.
    void SetLoginCredentials(std::uint64_t vid, const std::string& session_key,
                             const std::string& refresh_token);

    bool HasUpgradedToTaliq();

    // Stored as the unsigned text of the 32-bit value; -1 reads back as -1.
    std::int32_t GetLastDepartmentVersion();
    void SetLastDepartmentVersion(std::int32_t version);
    std::int32_t GetLastUserVersion();
    void SetLastUserVersion(std::int32_t version);
    // Row counts of the last upload; 0 when none was stored.
    std::uint32_t GetLastDepartmentCount();
    std::uint32_t GetLastUserCount();
    // What an upload that succeeded sent: both lists' versions and row counts,
    // in one save.
    void SetLastUploadedLists(std::int32_t department_version, std::uint32_t department_count,
                              std::int32_t user_version, std::uint32_t user_count);

    std::uint64_t GetLocalMaxMessageId();
    void SetLocalMaxMessageId(std::uint64_t id);

    // The first line of "keltoclient.ini" after its last ':'; read at each
    // call. Empty when the file, the line or the colon is missing.
    std::string GetClientKey();

    const std::filesystem::path& config_dir() const { return config_dir_; }

private:
    std::string GetText(const char* key);

    const std::filesystem::path config_dir_;
    std::unique_ptr<base::ConfigStorage> storage_;
};

// root/config: the push token, organisation files and settings live there.
std::filesystem::path GetConfigDirectory();
// root/Logs/Service.
std::filesystem::path GetServiceLogDir();

// A stored number: optional sign, then decimal digits, as the whole text.
// Anything else reads as 0. A '-' negates in two's complement; the 32-bit form
// keeps the low 32 bits, so the text of 4294967295 reads as -1.
std::uint64_t ParseStoredUInt64(const std::string& text);
std::int32_t ParseStoredInt32(const std::string& text);

// The client key of a client key file's content: in its first line that is
// not blank, after the first ':', without the blanks around it and up to the
// next blank. Nothing when that line holds no ':'. The wizard and the service
// read the file alike.
std::optional<std::string> ClientKeyFromText(std::string_view content);

}  // namespace taliq::logic
