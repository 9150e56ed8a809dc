#pragma once

// The optional static configuration <config folder>/StaticConfig: lines of a
// key and a value separated by spaces or tabs, keys in any letter case, '#'
// comment lines. LoadStaticConfig reads it once at start-up, before the worker
// threads run; its values are read-only afterwards.
//
// Adding a setting: read it where it is used with GetStaticConfigString or
// GetStaticConfigInt (keys are case-insensitive), keeping the built-in default
// when the file leaves it out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace taliq::base {

class StaticConfig {
public:
    explicit StaticConfig(const std::filesystem::path& path);

    // Fills the values from the file. True when the file could be read (also
    // when it held no usable line). Anything but a missing file that cannot be
    // read (no access, a folder, a link leading nowhere, larger than
    // kMaxStaticConfigSize) is logged, as is a line with a key and no value. A
    // UTF-8 byte-order mark at the start is skipped.
    bool ReadKeyValueFile();

    // The value of the key (any case), or "" when absent.
    std::string GetString(const std::string& key) const;
    // The value as a signed 32-bit decimal (optional sign, then digits); 0 when
    // absent, empty or not such a number. Never throws.
    std::int32_t GetInt(const std::string& key) const;

    // Keys in lower case.
    const std::map<std::string, std::string>& values() const { return values_; }

    // Where a key (lower case) was read: its line number and its spelling.
    struct Origin {
        int line = 0;
        std::string key;
    };
    const std::map<std::string, Origin>& origins() const { return origins_; }

private:
    std::filesystem::path path_;
    std::map<std::string, std::string> values_;
    std::map<std::string, Origin> origins_;
};

// What a key's value must be for the programs to use it.
enum class StaticConfigValueKind {
    kText,
    kNumber,  // a decimal greater than 0 that fits 32 bits
    kCount,   // a decimal 0 or greater that fits 32 bits (0 means none, or off)
    kList,    // entries separated by ',' or blanks
    kMd5,     // 32 hexadecimal digits
};

struct StaticConfigKey {
    const char* name;
    StaticConfigValueKind kind;
};

// Every key the programs read. A key added to the code is added here and to
// the shipped file, where it stands commented out at its default.
const std::vector<StaticConfigKey>& KnownStaticConfigKeys();

inline constexpr const char* kStaticConfigFileName = "StaticConfig";
// A larger file is refused unread.
inline constexpr std::uintmax_t kMaxStaticConfigSize = 1 << 20;

// Reads the file and sets the process-wide settings below; a value that is not
// greater than 0 keeps the default. A missing file keeps every default. The
// file's values stay available to GetStaticConfigString/GetStaticConfigInt.
// Logs one line, with its line number, for each key nobody reads and each value
// that is not of its key's kind (the key then keeps its default).
void LoadStaticConfig(const std::filesystem::path& path);

// Seconds; defaults 180, 7200 and 1800.
std::int32_t GetUploadAvatarDelaySeconds();
std::int32_t GetUploadAvatarIntervalSeconds();
std::int32_t GetCheckFileServerIntervalSeconds();

// The value LoadStaticConfig read for the key (any case), or `fallback` when
// the file did not hold it (or was not loaded).
std::string GetStaticConfigString(const std::string& key, const std::string& fallback = "");
// The value read as by StaticConfig::GetInt when it is greater than 0,
// otherwise `fallback`.
std::int32_t GetStaticConfigInt(const std::string& key, std::int32_t fallback);
// For a key whose 0 means something (none, off): the value read when it is a
// decimal 0 or greater that fits 32 bits, otherwise `fallback`.
std::int32_t GetStaticConfigCount(const std::string& key, std::int32_t fallback);
// A setting that holds a list (such as connect-to entries): the entries
// separated by ',' or white space, empty ones dropped.
std::vector<std::string> SplitStaticConfigList(const std::string& text);

// Puts every setting back to its built-in default and forgets the file's
// values (for tests that load several files in one process).
void ResetStaticConfig();

}  // namespace taliq::base
