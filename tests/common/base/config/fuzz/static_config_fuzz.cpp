// The static configuration: the input is the file's content.
#include <string>

#include "common/base/config/static_config.h"
#include "fuzz_file.h"
#include "support/fuzz_entry.h"

namespace taliq::fuzz {

// Checks what must hold for any bytes: keys are lower case, and keys, values and list entries are
// never empty and hold no blank or tab.
int staticConfigOne(const uint8_t* data, size_t size) {
    const auto path = FreshFuzzFile(base::kStaticConfigFileName);
    WriteFuzzFile(path, data, size);
    base::StaticConfig config(path);
    Require(config.ReadKeyValueFile(), "a file that is there was not read");
    for (const auto& [key, value] : config.values()) {
        Require(!key.empty() && key.find_first_of(" \t") == std::string::npos,
                "a key with a blank");
        for (const char c : key) {
            Require(c < 'A' || c > 'Z', "a key not in lower case");
        }
        Require(!value.empty() && value.find_first_of(" \t") == std::string::npos,
                "a value with a blank");
        Require(config.GetString(key) == value, "a key that does not find its value");
        // The result is dropped: a value that is no number only has to be handled without a crash.
        config.GetInt(key);
        for (const auto& entry : base::SplitStaticConfigList(value)) {
            Require(!entry.empty() && entry.find_first_of(", \t") == std::string::npos,
                    "a list entry with a separator");
        }
    }
    // Runs the same file through the process-wide settings, then resets them so the next input
    // starts from the defaults.
    base::LoadStaticConfig(path);
    base::ResetStaticConfig();
    return 0;
}

}  // namespace taliq::fuzz
