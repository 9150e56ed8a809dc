#include "common/base/config/config_storage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <sstream>

#include "common/base/log/log.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::base {

namespace {

constexpr const char* kMutexPrefix = "Global\\Corvane.KeltoTaliqPlugin.Config_";
constexpr const char* kSavingSuffix = ".saving";
constexpr const char* kAsideSuffix = ".unreadable";

using Tree = boost::property_tree::ptree;

enum class ReadResult { kRead, kMissing, kFailed };

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The deepest nesting of objects and arrays in `text`, counted up to `limit`
// + 1, so the recursive parser is never handed more than it can take.
int NestingDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

// Reads the settings file. Everything but a missing file is logged.
// `bad_content` is set when the file was there and could be read, but what it
// holds is not a settings tree (not JSON, too deep, too large).
ReadResult ReadTree(const std::filesystem::path& path, Tree& tree, bool& bad_content) {
    bad_content = false;
    std::string text;
    std::error_code error;
    if (!platform::ReadSmallFile(path, ConfigStorage::kMaxFileSize, text, error)) {
        if (error == std::errc::not_a_directory) {
            return ReadResult::kMissing;  // a file where a folder should be: no file here
        }
        if (error == std::errc::no_such_file_or_directory) {
            std::error_code ignored;
            if (!std::filesystem::is_symlink(path, ignored)) {
                return ReadResult::kMissing;
            }
        }
        bad_content = error == std::errc::file_too_large;
        LogRecord() << "Load config file failed: " << path.string() << ". Error: " << error.value()
                    << ".";
        return ReadResult::kFailed;
    }
    std::string problem;
    if (NestingDepth(text, ConfigStorage::kMaxDepth) > ConfigStorage::kMaxDepth) {
        problem = "nested too deeply";
    } else {
        try {
            std::istringstream in(text);
            Tree read;
            boost::property_tree::read_json(in, read);
            tree.swap(read);
            return ReadResult::kRead;
        } catch (const std::exception& parse_error) {
            problem = parse_error.what();
        }
    }
    bad_content = true;
    LogRecord() << "Load config file failed: " << path.string() << ". Error: " << problem << ".";
    return ReadResult::kFailed;
}

// Holds the file's lock for a scope. Without a lock (it could not be made) the
// store works on without exclusion.
class Guard {
public:
    explicit Guard(platform::NamedMutex& mutex) : mutex_(mutex), locked_(mutex.Lock()) {}
    ~Guard() {
        if (locked_) {
            mutex_.Unlock();
        }
    }

private:
    platform::NamedMutex& mutex_;
    bool locked_;
};

}  // namespace

struct ConfigStorage::State {
    explicit State(const std::string& name) : mutex(name) {}
    platform::NamedMutex mutex;
    Tree tree;
};

std::string ConfigStorage::MutexName(const std::filesystem::path& path) {
    return kMutexPrefix + path.filename().string();
}

ConfigStorage::ConfigStorage(const std::filesystem::path& path)
    : path_(path), state_(std::make_unique<State>(MutexName(path))) {
    if (!state_->mutex.valid()) {
        LogRecord() << "Create mutex for config storage failed. Error: "
                    << state_->mutex.error().value() << ".";
    }
    Load();
}

ConfigStorage::~ConfigStorage() = default;

void ConfigStorage::Load() {
    Guard guard(state_->mutex);
    // A save holds the lock from writing to renaming: under it, a "<file>.saving"
    // is what a crash or a full disk left behind.
    auto saving = path_;
    saving += kSavingSuffix;
    std::error_code error;
    if (std::filesystem::symlink_status(saving, error).type() !=
        std::filesystem::file_type::not_found && !error) {
        if (std::filesystem::remove(saving, error)) {
            LogRecord() << "Removed stale config file: " << saving.string() << ".";
        } else {
            LogRecord() << "Remove stale config file failed: " << saving.string()
                        << ". Error: " << error.value() << ".";
        }
    }
    bool bad_content = false;
    Tree read;
    if (ReadTree(path_, read, bad_content) == ReadResult::kRead) {
        state_->tree.swap(read);
    } else {
        state_->tree.clear();
        state_->tree.data().clear();
    }
}

std::string ConfigStorage::Get(const std::string& path) {
    Guard guard(state_->mutex);
    const auto node = state_->tree.get_child_optional(Tree::path_type(path, '.'));
    return node ? node->data() : std::string();
}

void ConfigStorage::Set(const std::string& path, const std::string& value) {
    SetMany({{path, value}});
}

void ConfigStorage::SetMany(const std::vector<std::pair<std::string, std::string>>& values) {
    // The JSON reader refuses what is not UTF-8: such a value would make the
    // whole file unreadable the next time.
    for (const auto& [path, value] : values) {
        if (!IsUtf8(path) || !IsUtf8(value)) {
            LogRecord() << "Set config value failed: " << (IsUtf8(path) ? path : "?")
                        << ". Error: the value is not UTF-8.";
            return;
        }
        if (std::count(path.begin(), path.end(), '.') + 1 >= kMaxDepth) {
            LogRecord() << "Set config value failed: " << path << ". Error: the path is too deep.";
            return;
        }
    }
    const auto put_all = [&] {
        for (const auto& [path, value] : values) {
            state_->tree.put(Tree::path_type(path, '.'), value);
        }
    };
    Guard guard(state_->mutex);
    // Start from what is on disk now, so that keys the other program stored
    // since our last read survive. An unreadable file leaves what we hold.
    Tree on_disk;
    bool bad_content = false;
    switch (ReadTree(path_, on_disk, bad_content)) {
        case ReadResult::kRead:
            state_->tree.swap(on_disk);
            break;
        case ReadResult::kMissing:
            break;
        case ReadResult::kFailed:
            // Never written over unseen: what could not be read is kept
            // aside for a person to look at. A folder or a special file in the
            // way makes the save below fail and be logged.
            std::error_code status_error;
            if (bad_content || std::filesystem::is_regular_file(path_, status_error)) {
                std::error_code error;
                const auto aside = platform::MoveAside(path_, kAsideSuffix, error);
                if (aside.empty()) {
                    LogRecord() << "Save config file failed: " << path_.string()
                                << ". Error: " << error.value() << ".";
                    put_all();
                    return;
                }
                LogRecord() << "Config file that could not be read kept as: " << aside.string()
                            << ".";
            }
            break;
    }
    put_all();
    Save();
}

bool ConfigStorage::Save() {
    std::ostringstream text;
    try {
        boost::property_tree::write_json(text, state_->tree, true);
    } catch (const boost::property_tree::ptree_error& error) {
        LogRecord() << "Save config file failed: " << path_.string() << ". Error: " << error.what()
                    << ".";
        return false;
    }
    std::error_code error;
    auto saving = path_;
    saving += kSavingSuffix;
    // A bare file name lives in the working folder, which exists.
    const auto folder = path_.parent_path();
    if ((!folder.empty() && !platform::CreatePrivateFolders(folder, error)) ||
        !platform::WritePrivateFile(path_, saving, text.str(), error)) {
        LogRecord() << "Save config file failed: " << path_.string() << ". Error: " << error.value()
                    << ".";
        return false;
    }
    return true;
}

}  // namespace taliq::base
