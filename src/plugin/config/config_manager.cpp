/*
 * Turns typed settings into the text that two key-value stores hold, and back again. Page state
 * goes through GetAuthorInt, GetAuthorBool and SetAuthor to the author store, while the login
 * values and the upgrade flag go straight to the shared store. Numbers are written in decimal and
 * flags as "1" or "0", so a getter must parse the form its setter writes. The client key is in
 * neither store; calls for it are passed on to KELTOClientKey.
 */
#include "plugin/config/config_manager.h"

#include <system_error>

#include "common/base/config/config_storage.h"
#include "plugin/config/client_key.h"
#include "service/config/config_manager.h"

namespace taliq {
namespace {

constexpr const char* kAuthorConfigFileName = "AuthorConfig.cfg";

// These strings are the keys inside the stored file. Their exact spelling has to stay, even where
// it differs from the constant's name, or values saved by an earlier run are no longer found.
constexpr const char* kBindCropKey = "BindCropKey";
constexpr const char* kUploadUsersTotalKey = "UploadUsersTotalKey";
constexpr const char* kUploadUsersProcessedCountKey = "UploadUsersProcessedCountlKey";
constexpr const char* kUploadUsersProcessedFailedCountKey = "UploadUsersProcessedFailedCountKey";
constexpr const char* kStartTaliqServiceKey = "StartTaliqServiceKey";
constexpr const char* kActiveTaliqUserCountKey = "ActiveTaliqUserCountKey";
constexpr const char* kSyncOrganizationFinishKey = "SyncOrganizationFinishKey";
constexpr const char* kHasBindOthersKey = "HasBindOthersKey";
constexpr const char* kCropDissolvedKey = "CropDissolvedKey";
constexpr const char* kHasPromptRcaCropKey = "HasPromptRcaCropKey";
constexpr const char* kNeedInviteAllMembersKey = "NeedInviteAllMembersKey";
constexpr const char* kAutoCheckVersionKey = "AutoCheckVersionKey";
constexpr const char* kShowMainMenuWithRedDotKey = "ShowMainMenuWithRedDotKey";
constexpr const char* kShowCheckUpdateMenuItemWithRedDotKey =
    "ShowCheckUpdateMenuItemWithRedDotKey";

// Flags are read back as numbers and compared with 0, so they must be written as digits; a word
// such as "true" would not fit the integer parser.
std::string BoolText(bool value) { return value ? "1" : "0"; }

}  // namespace

ConfigManager::ConfigManager() : ConfigManager(logic::GetConfigDirectory()) {}

// The paths are built from the parameter and not from config_dir_, so the initializers do not
// depend on the order in which the members are declared.
ConfigManager::ConfigManager(const std::filesystem::path& config_dir)
    : client_key_(std::make_shared<KELTOClientKey>(config_dir)),
      config_dir_(config_dir),
      author_store_(std::make_unique<base::ConfigStorage>(config_dir / kAuthorConfigFileName)),
      shared_store_(std::make_unique<base::ConfigStorage>(config_dir / logic::kConfigFileName)) {}

// Defined here because the header only forward-declares ConfigStorage, and unique_ptr needs the
// complete type to delete it.
ConfigManager::~ConfigManager() {
    shared_store_.reset();
    author_store_.reset();
}

// The file is consulted on every call, not a cached key. The result code is dropped because it is
// 0 in every case; a failed save shows only in ClientKeyWriteFailed, which describes the latest
// call and so must be asked after this one.
std::string ConfigManager::GetClientKey() {
    std::string key;
    client_key_->GetClientKey(key);
    return key;
}

bool ConfigManager::ClientKeyWriteFailed() const { return client_key_->write_failed(); }

std::int32_t ConfigManager::GetAuthorInt(const char* key) {
    return logic::ParseStoredInt32(author_store_->Get(key));
}

// Any stored number other than 0 counts as true, not just the "1" that the setters write.
bool ConfigManager::GetAuthorBool(const char* key) { return GetAuthorInt(key) != 0; }

void ConfigManager::SetAuthor(const char* key, const std::string& value) {
    author_store_->Set(key, value);
}

bool ConfigManager::IsCropBound() { return GetAuthorBool(kBindCropKey); }
// One-way: this class offers no call that puts the flag back to 0. The same holds for the other
// setters that take no value.
void ConfigManager::SetCropBound() { SetAuthor(kBindCropKey, "1"); }
std::int32_t ConfigManager::GetUploadUsersTotal() { return GetAuthorInt(kUploadUsersTotalKey); }
void ConfigManager::SetUploadUsersTotal(std::int32_t value) {
    SetAuthor(kUploadUsersTotalKey, std::to_string(value));
}
std::int32_t ConfigManager::GetUploadUsersProcessedCount() {
    return GetAuthorInt(kUploadUsersProcessedCountKey);
}
void ConfigManager::SetUploadUsersProcessedCount(std::int32_t value) {
    SetAuthor(kUploadUsersProcessedCountKey, std::to_string(value));
}
void ConfigManager::SetUploadUsersProcessedFailedCount(std::int32_t value) {
    SetAuthor(kUploadUsersProcessedFailedCountKey, std::to_string(value));
}
void ConfigManager::SetStartTaliqService() { SetAuthor(kStartTaliqServiceKey, "1"); }
std::int32_t ConfigManager::GetActiveTaliqUserCount() {
    return GetAuthorInt(kActiveTaliqUserCountKey);
}
void ConfigManager::SetActiveTaliqUserCount(std::int32_t value) {
    SetAuthor(kActiveTaliqUserCountKey, std::to_string(value));
}
void ConfigManager::SetSyncOrganizationFinish() { SetAuthor(kSyncOrganizationFinishKey, "1"); }
bool ConfigManager::HasBindOthers() { return GetAuthorBool(kHasBindOthersKey); }
void ConfigManager::SetHasBindOthers(bool value) { SetAuthor(kHasBindOthersKey, BoolText(value)); }
bool ConfigManager::IsCropDissolved() { return GetAuthorBool(kCropDissolvedKey); }
void ConfigManager::SetCropDissolved(bool value) { SetAuthor(kCropDissolvedKey, BoolText(value)); }
bool ConfigManager::HasPromptRcaCrop() { return GetAuthorBool(kHasPromptRcaCropKey); }
void ConfigManager::SetHasPromptRcaCrop() { SetAuthor(kHasPromptRcaCropKey, "1"); }
bool ConfigManager::NeedInviteAllMembers() { return GetAuthorBool(kNeedInviteAllMembersKey); }
void ConfigManager::SetNeedInviteAllMembers(bool value) {
    SetAuthor(kNeedInviteAllMembersKey, BoolText(value));
}
// Returned as the stored text without parsing, since a version is not a single number.
std::string ConfigManager::GetAutoCheckVersion() { return author_store_->Get(kAutoCheckVersionKey); }
void ConfigManager::SetAutoCheckVersion(const std::string& version) {
    SetAuthor(kAutoCheckVersionKey, version);
}
bool ConfigManager::ShowMainMenuWithRedDot() { return GetAuthorBool(kShowMainMenuWithRedDotKey); }
void ConfigManager::SetShowMainMenuWithRedDot(bool value) {
    SetAuthor(kShowMainMenuWithRedDotKey, BoolText(value));
}
bool ConfigManager::ShowCheckUpdateMenuItemWithRedDot() {
    return GetAuthorBool(kShowCheckUpdateMenuItemWithRedDotKey);
}
void ConfigManager::SetShowCheckUpdateMenuItemWithRedDot(bool value) {
    SetAuthor(kShowCheckUpdateMenuItemWithRedDotKey, BoolText(value));
}

// The store reads the file again under its lock before each write, so these
// change one key and keep what the service wrote since the last load.
std::uint64_t ConfigManager::GetVid() {
    // Needs the 64-bit parser: a vid above 2147483647 does not fit the Int32 one used for counts
    // and flags.
    return logic::ParseStoredUInt64(shared_store_->Get(logic::kVidKey));
}
void ConfigManager::SetVid(std::uint64_t vid) {
    shared_store_->Set(logic::kVidKey, std::to_string(vid));
}
std::string ConfigManager::GetSessionKey() { return shared_store_->Get(logic::kSessionKeyKey); }
void ConfigManager::SetSessionKey(const std::string& session_key) {
    shared_store_->Set(logic::kSessionKeyKey, session_key);
}
std::string ConfigManager::GetRefreshToken() {
    return shared_store_->Get(logic::kRefreshTokenKey);
}
void ConfigManager::SetRefreshToken(const std::string& refresh_token) {
    shared_store_->Set(logic::kRefreshTokenKey, refresh_token);
}
bool ConfigManager::HasUpgradedToTaliq() {
    return logic::ParseStoredInt32(shared_store_->Get(logic::kHasUpgradedToTaliqKey)) != 0;
}
void ConfigManager::SetHasUpgradedToTaliq(bool value) {
    shared_store_->Set(logic::kHasUpgradedToTaliqKey, BoolText(value));
}
void ConfigManager::SetLoginCredentials(std::uint64_t vid, const std::string& session_key,
                                        const std::string& refresh_token) {
    // A new login belongs here and not in SetVid, SetSessionKey and SetRefreshToken called in
    // turn, because each of those is a write of its own.
    shared_store_->SetMany({{logic::kVidKey, std::to_string(vid)},
                            {logic::kSessionKeyKey, session_key},
                            {logic::kRefreshTokenKey, refresh_token}});
}

void ConfigManager::DeleteServiceConfig() {
    std::error_code ignored;
    // The error_code overload does not throw when the removal fails, and a file that is already
    // absent is no error at all. The author store's file is not touched.
    std::filesystem::remove(shared_store_->path(), ignored);
    // The getters answer from the last load, so without this step they would go on returning the
    // vid, session key and refresh token of the removed file.
    shared_store_->Load();
}

}  // namespace taliq
