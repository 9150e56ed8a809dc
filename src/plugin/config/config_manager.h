#pragma once

// The wizard's typed access to what it keeps between runs: its own
// "AuthorConfig.cfg" (the state of its pages) and the four keys of the shared
// "Config.cfg" that the wizard and the service both use. UI thread only; the
// stores' machine-wide locks keep it apart from the service.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace taliq::base {
class ConfigStorage;
}

namespace taliq {

class KELTOClientKey;

class ConfigManager {
public:
    // The config folder of the installation the wizard runs from.
    ConfigManager();
    explicit ConfigManager(const std::filesystem::path& config_dir);
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // May make the key and write the key file (see KELTOClientKey).
    std::string GetClientKey();
    // True when the last key made could not be written to its file.
    bool ClientKeyWriteFailed() const;

    // "AuthorConfig.cfg". Setters without a value write "1".
    bool IsCropBound();
    void SetCropBound();
    std::int32_t GetUploadUsersTotal();
    void SetUploadUsersTotal(std::int32_t value);
    std::int32_t GetUploadUsersProcessedCount();
    void SetUploadUsersProcessedCount(std::int32_t value);
    void SetUploadUsersProcessedFailedCount(std::int32_t value);
    void SetStartTaliqService();
    std::int32_t GetActiveTaliqUserCount();
    void SetActiveTaliqUserCount(std::int32_t value);
    void SetSyncOrganizationFinish();
    bool HasBindOthers();
    void SetHasBindOthers(bool value);
    bool IsCropDissolved();
    void SetCropDissolved(bool value);
    bool HasPromptRcaCrop();
    void SetHasPromptRcaCrop();
    bool NeedInviteAllMembers();
    void SetNeedInviteAllMembers(bool value);
    std::string GetAutoCheckVersion();
    void SetAutoCheckVersion(const std::string& version);
    bool ShowMainMenuWithRedDot();
    void SetShowMainMenuWithRedDot(bool value);
    bool ShowCheckUpdateMenuItemWithRedDot();
    void SetShowCheckUpdateMenuItemWithRedDot(bool value);

    // "Config.cfg". Getters give the values of the last load; every setter
    // changes only its own key under the file's lock, so the service's keys
    // written meanwhile are kept.
    std::uint64_t GetVid();
    void SetVid(std::uint64_t vid);
    std::string GetSessionKey();
    void SetSessionKey(const std::string& session_key);
    std::string GetRefreshToken();
    void SetRefreshToken(const std::string& refresh_token);
    bool HasUpgradedToTaliq();
    void SetHasUpgradedToTaliq(bool value);
    // A login's three keys in one write, so the service never reads a vid of
    // one login with the key of another.
    void SetLoginCredentials(std::uint64_t vid, const std::string& session_key,
                             const std::string& refresh_token);

    // Removes "Config.cfg" and reloads the shared store, which leaves it empty.
    void DeleteServiceConfig();

    const std::filesystem::path& config_dir() const { return config_dir_; }

private:
    std::int32_t GetAuthorInt(const char* key);
    bool GetAuthorBool(const char* key);
    void SetAuthor(const char* key, const std::string& value);

    std::shared_ptr<KELTOClientKey> client_key_;
    std::filesystem::path config_dir_;
    std::unique_ptr<base::ConfigStorage> author_store_;
    std::unique_ptr<base::ConfigStorage> shared_store_;
};

}  // namespace taliq
