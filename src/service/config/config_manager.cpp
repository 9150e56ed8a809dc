#include "service/config/config_manager.h"

#include <fstream>
#include <limits>

#include "common/base/config/config_storage.h"
#include "common/base/system/folders.h"
#include "platform/named_mutex/named_mutex.h"

namespace taliq::logic {
namespace {

// A client key line longer than this is not a client key file.
constexpr std::size_t kMaxClientKeyLine = 64 * 1024;

}  // namespace

std::filesystem::path GetConfigDirectory() {
    return base::GetConfigDir();
}

std::filesystem::path GetServiceLogDir() {
    return base::GetRootDir() / "Logs" / "Service";
}

std::uint64_t ParseStoredUInt64(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return negative ? ~value + 1 : value;
}

std::int32_t ParseStoredInt32(const std::string& text) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseStoredUInt64(text)));
}

std::string ClientKeyFromLine(std::string line) {
    const auto end = line.find('\n');
    if (end != std::string::npos) {
        line.erase(end);
    }
    // The wizard may write a Windows line end.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
        return {};
    }
    return line.substr(colon + 1);
}

ConfigManager::ConfigManager() : ConfigManager(GetConfigDirectory()) {}

ConfigManager::ConfigManager(const std::filesystem::path& config_dir)
    : config_dir_(config_dir),
      storage_(std::make_unique<base::ConfigStorage>(config_dir / kConfigFileName)) {}

ConfigManager::~ConfigManager() = default;

void ConfigManager::Reload() {
    storage_->Load();
}

std::string ConfigManager::GetText(const char* key) {
    return storage_->Get(key);
}

std::uint64_t ConfigManager::GetVid() {
    return ParseStoredUInt64(GetText(kVidKey));
}

void ConfigManager::SetVid(std::uint64_t vid) {
    storage_->Set(kVidKey, std::to_string(vid));
}

std::string ConfigManager::GetSessionKey() {
    return GetText(kSessionKeyKey);
}

void ConfigManager::SetSessionKey(const std::string& session_key) {
    storage_->Set(kSessionKeyKey, session_key);
}

std::string ConfigManager::GetRefreshToken() {
    return GetText(kRefreshTokenKey);
}

void ConfigManager::SetRefreshToken(const std::string& refresh_token) {
    storage_->Set(kRefreshTokenKey, refresh_token);
}

void ConfigManager::SetLoginCredentials(std::uint64_t vid, const std::string& session_key,
                                        const std::string& refresh_token) {
    // One save: a reader never sees a new "Vid" beside an old token.
    storage_->SetMany({{kVidKey, std::to_string(vid)},
                       {kSessionKeyKey, session_key},
                       {kRefreshTokenKey, refresh_token}});
}

bool ConfigManager::HasUpgradedToTaliq() {
    return ParseStoredInt32(GetText(kHasUpgradedToTaliqKey)) != 0;
}

std::int32_t ConfigManager::GetLastDepartmentVersion() {
    return ParseStoredInt32(GetText(kLastDepartmentVersionKey));
}

void ConfigManager::SetLastDepartmentVersion(std::int32_t version) {
    storage_->Set(kLastDepartmentVersionKey, std::to_string(static_cast<std::uint32_t>(version)));
}

std::int32_t ConfigManager::GetLastUserVersion() {
    return ParseStoredInt32(GetText(kLastUserVersionKey));
}

void ConfigManager::SetLastUserVersion(std::int32_t version) {
    storage_->Set(kLastUserVersionKey, std::to_string(static_cast<std::uint32_t>(version)));
}

std::uint64_t ConfigManager::GetLocalMaxMessageId() {
    return ParseStoredUInt64(GetText(kLocalMaxMessageIdKey));
}

void ConfigManager::SetLocalMaxMessageId(std::uint64_t id) {
    storage_->Set(kLocalMaxMessageIdKey, std::to_string(id));
}

std::string ConfigManager::GetClientKey() {
    std::ifstream file(config_dir_ / kClientKeyFileName, std::ios::binary);
    if (!file) {
        return {};
    }
    std::string line;
    char c;
    while (file.get(c) && c != '\n') {
        if (line.size() == kMaxClientKeyLine) {
            return {};  // not a client key file
        }
        line.push_back(c);
    }
    return ClientKeyFromLine(std::move(line));
}

}  // namespace taliq::logic
