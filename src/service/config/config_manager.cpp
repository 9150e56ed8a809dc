/*
 * Turns the text values of the settings store into typed ones and back, and reads the client key
 * from a file of its own. Numbers are written as unsigned decimal text and read by two forgiving
 * parsers, so malformed text gives 0 instead of an error. Values that belong together go through
 * one SetMany call, single ones through Set. The client key bypasses the store: it is read from
 * disk at each call, so Reload has no effect on it.
 */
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

// A sign alone, a blank or a trailing letter spoils the whole text: "12a" gives 0, not 12. Callers
// cannot tell such text from a stored "0".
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
        // Tested before the multiplication, because an unsigned wrap would leave no trace. At
        // value 1844674407370955161 the digit 5 still fits and gives the largest 64-bit number;
        // the digit 6 lowers the limit to 1844674407370955160, so the text reads as 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    // Unsigned negation: "-1" becomes 18446744073709551615, whose low 32 bits ParseStoredInt32
    // turns into -1.
    return negative ? ~value + 1 : value;
}

// Both "-1" and "4294967295" give -1 here, so either spelling of a negative version is understood.
// Higher bits are dropped: "4294967296" gives 0.
std::int32_t ParseStoredInt32(const std::string& text) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseStoredUInt64(text)));
}

std::optional<std::string> ClientKeyFromText(std::string_view content) {
    // The first line that holds anything, without the line end of either
    // system.
    const auto first = content.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Without a '\n' the length is npos - first, still longer than what is left, and substr cuts
    // it to the end of the content.
    std::string_view line = content.substr(first, content.find('\n', first) - first);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // Blanks after the colon are not part of the key: "client_key: <key>"
    // written by hand must not cost the installation its key.
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = colon + 1;
    while (begin < line.size() && is_blank(line[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    // The key ends at the first blank, so "client_key: abc def" gives "abc". A line with nothing
    // after its colon gives an empty string, not nullopt.
    while (end < line.size() && !is_blank(line[end])) {
        ++end;
    }
    return std::string(line.substr(begin, end - begin));
}

ConfigManager::ConfigManager() : ConfigManager(GetConfigDirectory()) {}

ConfigManager::ConfigManager(const std::filesystem::path& config_dir)
    : config_dir_(config_dir),
      storage_(std::make_unique<base::ConfigStorage>(config_dir / kConfigFileName)) {}

// Defined here because the header only declares ConfigStorage, and the unique_ptr needs the
// complete type to delete it.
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

// Any number with a bit set in its low 32 counts as yes; text such as "true" is not a number and
// counts as no.
bool ConfigManager::HasUpgradedToTaliq() {
    return ParseStoredInt32(GetText(kHasUpgradedToTaliqKey)) != 0;
}

std::int32_t ConfigManager::GetLastDepartmentVersion() {
    return ParseStoredInt32(GetText(kLastDepartmentVersionKey));
}

// The cast makes -1 the text "4294967295", which GetLastDepartmentVersion narrows back to -1.
void ConfigManager::SetLastDepartmentVersion(std::int32_t version) {
    storage_->Set(kLastDepartmentVersionKey, std::to_string(static_cast<std::uint32_t>(version)));
}

std::int32_t ConfigManager::GetLastUserVersion() {
    return ParseStoredInt32(GetText(kLastUserVersionKey));
}

void ConfigManager::SetLastUserVersion(std::int32_t version) {
    storage_->Set(kLastUserVersionKey, std::to_string(static_cast<std::uint32_t>(version)));
}

// Passing through the signed parser loses nothing: 3000000000 turns negative there and the cast
// restores the same 32 bits.
std::uint32_t ConfigManager::GetLastDepartmentCount() {
    return static_cast<std::uint32_t>(ParseStoredInt32(GetText(kLastDepartmentCountKey)));
}

std::uint32_t ConfigManager::GetLastUserCount() {
    return static_cast<std::uint32_t>(ParseStoredInt32(GetText(kLastUserCountKey)));
}

void ConfigManager::SetLastUploadedLists(std::int32_t department_version,
                                         std::uint32_t department_count,
                                         std::int32_t user_version, std::uint32_t user_count) {
    // Versions are cast as in their single setters, so the same getters read them back; the counts
    // are unsigned already.
    storage_->SetMany(
        {{kLastDepartmentVersionKey, std::to_string(static_cast<std::uint32_t>(department_version))},
         {kLastDepartmentCountKey, std::to_string(department_count)},
         {kLastUserVersionKey, std::to_string(static_cast<std::uint32_t>(user_version))},
         {kLastUserCountKey, std::to_string(user_count)}});
}

std::uint64_t ConfigManager::GetLocalMaxMessageId() {
    return ParseStoredUInt64(GetText(kLocalMaxMessageIdKey));
}

void ConfigManager::SetLocalMaxMessageId(std::uint64_t id) {
    storage_->Set(kLocalMaxMessageIdKey, std::to_string(id));
}

std::string ConfigManager::GetClientKey() {
    // Binary mode leaves "\r\n" as it is on each platform; ClientKeyFromText removes the '\r'.
    std::ifstream file(config_dir_ / kClientKeyFileName, std::ios::binary);
    if (!file) {
        return {};
    }
    std::string text;
    char c;
    bool seen_text = false;
    // A line end stops the reading only after some text was seen. For "\r\nclient_key:abc\nrest"
    // the first '\n' is kept and the second ends the loop, so the rest of the file is not read.
    while (file.get(c) && !(c == '\n' && seen_text)) {
        // Blank lines before the key count towards the limit too. It bounds the memory used for a
        // large file without line ends.
        if (text.size() == kMaxClientKeyLine) {
            return {};  // not a client key file
        }
        seen_text = seen_text || (c != ' ' && c != '\t' && c != '\r' && c != '\n');
        text.push_back(c);
    }
    return ClientKeyFromText(text).value_or(std::string());
}

}  // namespace taliq::logic
