/*
 * Parses a small text file of keys and values and publishes the result as settings shared by the
 * whole process. LoadStaticConfig fills a local StaticConfig, logs its doubtful lines, then copies
 * the values into one Settings object under a mutex. The free getters take the same mutex and hand
 * out copies, so no caller keeps a reference into the shared object. Before a successful load, and
 * after ResetStaticConfig, they answer with the built-in defaults or the caller's fallback. Keys
 * are lowered both when stored and when looked up, which is what makes their letter case
 * irrelevant.
 */
#include "common/base/config/static_config.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "platform/temp_file/temp_file.h"
#include <mutex>

namespace taliq::base {

namespace {

// These three names serve both the table of known keys and LoadStaticConfig, so the two cannot
// drift apart in spelling.
constexpr const char* kUploadAvatarDelayKey = "UploadAvatarDelaySeconds";
constexpr const char* kUploadAvatarIntervalKey = "UploadAvatarIntervalSeconds";
constexpr const char* kCheckFileServerIntervalKey = "CheckFileServerIntervalSeconds";

constexpr std::int32_t kDefaultUploadAvatarDelay = 180;
constexpr std::int32_t kDefaultUploadAvatarInterval = 7200;
constexpr std::int32_t kDefaultCheckFileServerInterval = 1800;

// The three numbers are kept parsed, with their defaults as initial values; `values` holds the
// text of every key read, lower-cased, for the getters that take a key.
struct Settings {
    std::int32_t upload_avatar_delay = kDefaultUploadAvatarDelay;
    std::int32_t upload_avatar_interval = kDefaultUploadAvatarInterval;
    std::int32_t check_file_server_interval = kDefaultCheckFileServerInterval;
    std::map<std::string, std::string> values;
};

// Written once at start-up; the lock only keeps a late reader safe.
std::mutex& SettingsMutex() {
    // A function-local static is built on first use, so the mutex is ready even for a caller that
    // runs during static initialization.
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference: hold SettingsMutex for as long as it is used.
Settings& Global() {
    static Settings settings;
    return settings;
}

// Changes ASCII letters and nothing else, whatever the locale, so bytes of UTF-8 text pass through
// unaltered. Stored keys and looked-up keys must both go through it, or they would not match.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// None when not a plain decimal (an optional sign, then digits) or beyond
// 32 bits.
std::optional<std::int32_t> ParseNumber(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // from_chars accepts a leading '-' but no '+', so the plus is dropped by hand. A minus
        // right behind it has to be refused here, or "+-5" would be read as -5.
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    std::int32_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed: "12s" stops at the 's' and is refused. 2147483648, one
    // above the largest 32-bit value, sets an error code, and so does text without digits.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Folds "not a number" into 0. That suits callers that accept values above 0; where 0 has a
// meaning of its own, use ParseNumber.
std::int32_t ParseInt(const std::string& text) {
    return ParseNumber(text).value_or(0);
}

// Overwrites the setting just for a value above 0. An absent, malformed, zero or negative value
// leaves what the setting already held, which is the default on a first load.
void Apply(const StaticConfig& config, const char* key, std::int32_t& setting) {
    const std::int32_t value = config.GetInt(key);
    if (value > 0) {
        setting = value;
    }
}

}  // namespace

StaticConfig::StaticConfig(const std::filesystem::path& path) : path_(path) {}

bool StaticConfig::ReadKeyValueFile() {
    std::string text;
    std::error_code error;
    if (!platform::ReadSmallFile(path_, kMaxStaticConfigSize, text, error)) {
        // The file is optional: only its absence goes unmentioned. A link that
        // leads nowhere is a mistake worth a line.
        std::error_code ignored;
        // A link whose target is gone gives the same error as an absent file. is_symlink looks at
        // the link itself and so tells the two apart.
        if (error != std::errc::no_such_file_or_directory ||
            std::filesystem::is_symlink(path_, ignored)) {
            LogRecord() << "Read static config failed: " << path_.string()
                        << ". Error: " << error.value() << ".";
        }
        return false;
    }
    std::string_view rest(text);
    // A byte-order mark left by an editor is no part of the first key.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        rest.remove_prefix(kByteOrderMark.size());
    }
    // '\r' is in the set so that files with Windows line ends leave no stray character on the
    // value.
    static constexpr const char* kTrimmed = " \t\r\n\v\f";
    int number = 0;
    while (!rest.empty()) {
        const auto line_end = rest.find('\n');
        const std::string_view line = rest.substr(0, line_end);
        // The last line may lack its '\n'; then the whole rest is consumed, which ends the loop.
        rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
        // Counted before any line is skipped, so that logged numbers match what an editor shows.
        ++number;
        const auto first = line.find_first_not_of(kTrimmed);
        // '#' starts a comment just as the first visible character of a line; "Key #x" stores
        // "#x".
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        const auto last = line.find_last_not_of(kTrimmed);
        const std::string_view trimmed(line.data() + first, last - first + 1);
        const auto key_end = trimmed.find_first_of(" \t");
        if (key_end == std::string_view::npos) {
            // A key without a value: cut short, or joined by '=' instead of a
            // blank. The setting keeps its default.
            LogRecord() << "Static config line " << number << " has no value: "
                        << std::string(trimmed.substr(0, 64)) << ".";
            continue;
        }
        // The trimmed line ends in a visible character, so one always follows the blank at key_end
        // and value_start is never npos.
        const auto value_start = trimmed.find_first_not_of(" \t", key_end);
        // The value ends at the next blank, and the rest of the line is ignored. For "Key  12 x",
        // key_end is 3, value_start 5 and value_end 7, giving "12". Without a later blank the
        // search yields npos, and min turns that into the line's length.
        const auto value_end = std::min(trimmed.find_first_of(" \t", value_start), trimmed.size());
        const std::string key(trimmed.substr(0, key_end));
        // emplace keeps an existing entry, so the first of several lines with the same key wins.
        // The origin is recorded in that case alone, which keeps both maps on the same set of
        // keys.
        if (values_.emplace(Lower(key), std::string(trimmed.substr(value_start,
                                                                    value_end - value_start)))
                .second) {
            origins_.emplace(Lower(key), Origin{number, key});
        }
    }
    return true;
}

std::string StaticConfig::GetString(const std::string& key) const {
    const auto it = values_.find(Lower(key));
    return it == values_.end() ? std::string() : it->second;
}

std::int32_t StaticConfig::GetInt(const std::string& key) const {
    return ParseInt(GetString(key));
}

// The table drives the log messages, not the lookups: a key missing here is reported as unknown,
// yet GetStaticConfigString still returns its value.
const std::vector<StaticConfigKey>& KnownStaticConfigKeys() {
    using Kind = StaticConfigValueKind;
    static const std::vector<StaticConfigKey> kKeys = {
        {"ProxyHost", Kind::kText},
        {"ProxyPort", Kind::kNumber},
        {"ProxyUserName", Kind::kText},
        {"ProxyPassword", Kind::kText},
        {"CgiHost", Kind::kText},
        {"ProxyCgiHost", Kind::kText},
        {"LogCollectionHost", Kind::kText},
        {"StatisticHost", Kind::kText},
        {"StatisticScheme", Kind::kText},
        {"StatisticFirstUploadDelay", Kind::kNumber},
        {"ConnectTo", Kind::kList},
        {"CaBundleMd5", Kind::kMd5},
        {"GapStartKey", Kind::kText},
        {"GapServerPublicKey", Kind::kText},
        {"GapHost", Kind::kText},
        {"GapPort", Kind::kNumber},
        {"CdnPorts", Kind::kList},
        {"CdnRsaModulus", Kind::kText},
        {"CdnRsaExponent", Kind::kText},
        {"KeltoConnectTo", Kind::kList},
        {"KeltoCallTimeoutMs", Kind::kNumber},
        {kUploadAvatarDelayKey, Kind::kNumber},
        {kUploadAvatarIntervalKey, Kind::kNumber},
        {kCheckFileServerIntervalKey, Kind::kNumber},
        {"KeltoRestartDelayMs", Kind::kNumber},
        {"MessageCacheAgeMs", Kind::kNumber},
        {"MessageCachePruneMs", Kind::kNumber},
        {"MessageSendTickMs", Kind::kNumber},
        {"MessageSlowAttemptMs", Kind::kNumber},
        {"MessageSendRetryFirstMs", Kind::kNumber},
        {"MessageSendRetryLongestMs", Kind::kNumber},
        {"MessageReceiveRetryFirstMs", Kind::kNumber},
        {"MessageReceiveRetryLongestMs", Kind::kNumber},
        {"MessageLoneFailureSpacingMs", Kind::kNumber},
        {"MessageSendNegativeRetryLimitMs", Kind::kNumber},
        {"CgiStallTimeMs", Kind::kNumber},
        {"MessageFetchPeriodMs", Kind::kNumber},
        {"MessageJournalMaxItems", Kind::kNumber},
        {"MessageJournal", Kind::kCount},
        {"MessageJournalReserveKiB", Kind::kCount},
        {"GapConnectPauseMs", Kind::kNumber},
        {"GapWakeIntervalMs", Kind::kNumber},
        {"GapMaxRefusedPauseMs", Kind::kNumber},
        {"GapBindRetryMs", Kind::kNumber},
        {"AdministrationOrigin", Kind::kText},
        {"BrowserCaFile", Kind::kText},
    };
    return kKeys;
}

namespace {

// Mirrors the rules of the typed getters, so that a warning agrees with what they do: "0" fails as
// kNumber but passes as kCount, where -1 stands for text that does not parse. Text and lists
// accept anything.
bool IsOfKind(const std::string& value, StaticConfigValueKind kind) {
    switch (kind) {
        case StaticConfigValueKind::kNumber:
            return ParseInt(value) > 0;
        case StaticConfigValueKind::kCount:
            return ParseNumber(value).value_or(-1) >= 0;
        case StaticConfigValueKind::kMd5:
            return value.size() == 32 &&
                   value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        case StaticConfigValueKind::kText:
        case StaticConfigValueKind::kList:
            return true;
    }
    return true;
}

// One line for each key nobody reads and each value that is not of its kind,
// in the file's order.
void LogDoubtfulLines(const StaticConfig& config) {
    // The origins are sorted by key; collecting messages by line number restores the file's order.
    // A line yields at most one key, so no message overwrites another.
    std::map<int, std::string> lines;
    const auto& known = KnownStaticConfigKeys();
    for (const auto& entry : config.origins()) {
        // Named apart: clang cannot capture a structured binding.
        const std::string& lower = entry.first;
        const StaticConfig::Origin& origin = entry.second;
        const auto found = std::find_if(known.begin(), known.end(), [&](const StaticConfigKey& key) {
            return Lower(key.name) == lower;
        });
        const std::string at = "Static config line " + std::to_string(origin.line) + ": ";
        if (found == known.end()) {
            lines[origin.line] =
                at + "unknown key \"" + ServerTextForLog(origin.key) + "\", ignored.";
        } else if (const std::string& value = config.values().at(lower);
                   !IsOfKind(value, found->kind)) {
            lines[origin.line] = at + "value \"" + ServerTextForLog(value) + "\" of " +
                                 found->name + " does not parse, the default stays.";
        }
    }
    for (const auto& [number, line] : lines) {
        LogRecord() << line;
    }
}

}  // namespace

// A failed read returns before the shared settings are touched. Reading and logging happen before
// the lock is taken, so getters do not wait for file access.
void LoadStaticConfig(const std::filesystem::path& path) {
    StaticConfig config(path);
    if (!config.ReadKeyValueFile()) {
        return;
    }
    LogDoubtfulLines(config);
    std::lock_guard lock(SettingsMutex());
    auto& settings = Global();
    Apply(config, kUploadAvatarDelayKey, settings.upload_avatar_delay);
    Apply(config, kUploadAvatarIntervalKey, settings.upload_avatar_interval);
    Apply(config, kCheckFileServerIntervalKey, settings.check_file_server_interval);
    // Replaces the whole map, so keys from an earlier load vanish, whereas the three numbers above
    // keep their value when the new file gives no usable one.
    settings.values = config.values();
}

std::int32_t GetUploadAvatarDelaySeconds() {
    std::lock_guard lock(SettingsMutex());
    return Global().upload_avatar_delay;
}

std::int32_t GetUploadAvatarIntervalSeconds() {
    std::lock_guard lock(SettingsMutex());
    return Global().upload_avatar_interval;
}

std::int32_t GetCheckFileServerIntervalSeconds() {
    std::lock_guard lock(SettingsMutex());
    return Global().check_file_server_interval;
}

// The result is copied while the lock is held; a reference into the map could dangle after a later
// load or reset.
std::string GetStaticConfigString(const std::string& key, const std::string& fallback) {
    std::lock_guard lock(SettingsMutex());
    const auto& values = Global().values;
    const auto it = values.find(Lower(key));
    return it == values.end() ? fallback : it->second;
}

// Takes no lock itself: GetStaticConfigString does, and locking the non-recursive mutex twice on
// one thread is undefined.
std::int32_t GetStaticConfigInt(const std::string& key, std::int32_t fallback) {
    const std::int32_t value = ParseInt(GetStaticConfigString(key));
    return value > 0 ? value : fallback;
}

// -1 marks an absent or malformed value, which leaves 0 as a real answer: "0" returns 0, "-3"
// returns the fallback.
std::int32_t GetStaticConfigCount(const std::string& key, std::int32_t fallback) {
    const std::int32_t value = ParseNumber(GetStaticConfigString(key)).value_or(-1);
    return value >= 0 ? value : fallback;
}

void ResetStaticConfig() {
    std::lock_guard lock(SettingsMutex());
    Global() = Settings{};
}

// Separators may follow one another: "a, b,,c" gives "a", "b" and "c", because an empty `current`
// is not stored.
std::vector<std::string> SplitStaticConfigList(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) {
                entries.push_back(std::move(current));
                // A moved-from string has unspecified content; clear makes it empty for the next
                // entry.
                current.clear();
            }
        } else {
            current += c;
        }
    }
    // The last entry has no separator behind it and is stored here.
    if (!current.empty()) {
        entries.push_back(std::move(current));
    }
    return entries;
}

}  // namespace taliq::base
