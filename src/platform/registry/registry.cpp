/*
 * Keeps a registry as text files below the machine root, one file per key and one line per value
 * with escaped name, type and escaped data between tabs. Reads load the whole key file and search
 * it without a lock. Writes take one lock shared by all keys, load the file, edit the list of
 * entries in memory and write the whole file back. Every public call goes through RegistryKeyFile,
 * which refuses malformed key names.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/machine_root/machine_root.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::platform {

namespace {

constexpr const char* kTypeString = "sz";
constexpr const char* kTypeDword = "dword";

struct Entry {
    std::string name;
    std::string type;
    std::string data;
};

// Makes a text fit in one field of one line: tabs and line breaks would otherwise end it early.
// The backslash is escaped too, so that Unescape can tell a real tab from the two characters
// backslash and 't'.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            // Any other escaped character stands for itself, which covers the doubled backslash. A
            // lone backslash at the end of the text is kept.
            out.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits at unescaped tabs.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            // Skips the character after a backslash, so it can neither split a field nor start
            // another escape.
            ++i;
        } else if (line[i] == '\t') {
            fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    fields.push_back(line.substr(start));
    return fields;
}

// Reads every entry; false (ENOENT) when the key does not exist.
bool ReadKey(const std::filesystem::path& file, std::vector<Entry>& entries,
             std::error_code& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // The stream reports no reason of its own, so errno is used, with ENOENT in its place when
        // errno is zero.
        error = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = SplitFields(line);
        if (fields.size() != 3) {
            continue;  // not a value line
        }
        // The type is copied without unescaping, and UpdateKey writes it without escaping, so a
        // type unknown here survives an update.
        entries.push_back(Entry{Unescape(fields[0]), std::string(fields[1]), Unescape(fields[2])});
    }
    return true;
}

// Returns the first entry whose name matches exactly, including case. A missing key and a missing
// value both end as an error and no result.
std::optional<Entry> FindValue(std::string_view key, std::string_view name,
                               std::error_code& error) {
    error.clear();
    const auto file = RegistryKeyFile(key);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    if (!ReadKey(file, entries, error)) {
        return std::nullopt;
    }
    for (auto& entry : entries) {
        if (entry.name == name) {
            return std::move(entry);
        }
    }
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
}

// Serialises writers between processes for the life of the object.
class WriteLock {
public:
    explicit WriteLock(std::error_code& error) {
        const auto folder = MachineFolder("registry", error);
        if (error) {
            return;
        }
        // Each object opens the lock file anew, and flock belongs to the open file, so this also
        // excludes other threads of the same process. A thread that made a second WriteLock while
        // holding one would wait for itself.
        fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd_ < 0) {
            error = std::error_code(errno, std::generic_category());
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~WriteLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    int fd_ = -1;
};

// Reads the key, lets `change` edit its entries and writes it back.
template <typename Change>
bool UpdateKey(std::string_view key, std::error_code& error, Change change) {
    error.clear();
    const auto file = RegistryKeyFile(key);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    WriteLock lock(error);
    if (error) {
        return false;
    }
    std::vector<Entry> entries;
    std::error_code read_error;
    // A key that does not exist yet gives no entries, so its first value is added to an empty
    // list.
    ReadKey(file, entries, read_error);
    if (!change(entries, error)) {
        return false;
    }
    std::ostringstream out;
    for (const auto& entry : entries) {
        out << Escape(entry.name) << '\t' << entry.type << '\t' << Escape(entry.data) << '\n';
    }
    std::error_code folder_error;
    // A nested key needs its parent folders: the first write to "A\B" creates registry/A before
    // A/B.key.
    std::filesystem::create_directories(file.parent_path(), folder_error);
    if (folder_error) {
        error = folder_error;
        return false;
    }
    // The fixed temporary name is enough because the write lock admits one writer at a time.
    auto temp = file;
    temp += ".new";
    return WriteFileAtomically(file, temp, out.str(), 0660, error);
}

bool PutValue(std::string_view key, std::string_view name, const char* type, std::string data,
              std::error_code& error) {
    return UpdateKey(key, error, [&](std::vector<Entry>& entries, std::error_code&) {
        for (auto& entry : entries) {
            // An existing value keeps its place in the file but takes the new type as well as the
            // new data; a new one goes to the end.
            if (entry.name == name) {
                entry.type = type;
                entry.data = std::move(data);
                return true;
            }
        }
        entries.push_back(Entry{std::string(name), type, std::move(data)});
        return true;
    });
}

}  // namespace

// The parts become folders and the last one a file: "Software\App" gives
// registry/Software/App.key. A key's file therefore sits beside the folder of its subkeys, and
// either can exist without the other.
std::filesystem::path RegistryKeyFile(std::string_view key) {
    std::filesystem::path file = MachineRoot() / "registry";
    std::size_t start = 0;
    while (true) {
        const auto end = key.find('\\', start);
        const auto part = key.substr(start, end == std::string_view::npos ? end : end - start);
        // Empty parts come from an empty key or from a leading, trailing or doubled backslash.
        // Refusing these, dots and slashes makes each part exactly one path component below the
        // registry folder.
        if (part.empty() || part == "." || part == ".." ||
            part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
            return {};
        }
        if (end == std::string_view::npos) {
            file /= std::string(part) + ".key";
            return file;
        }
        file /= std::string(part);
        start = end + 1;
    }
}

std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name,
                                              std::error_code& error) {
    auto entry = FindValue(key, name, error);
    if (!entry) {
        return std::nullopt;
    }
    // The type is not checked, so a dword is returned as its decimal text.
    return std::move(entry->data);
}

std::optional<std::uint32_t> RegistryReadDword(std::string_view key, std::string_view name,
                                               std::error_code& error) {
    auto entry = FindValue(key, name, error);
    if (!entry) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto* begin = entry->data.data();
    const auto* end = begin + entry->data.size();
    const auto result = std::from_chars(begin, end, value);
    // The whole text must be one number in range: "12x" stops before the end and "4294967296"
    // overflows, and both are refused, as is a value stored as a string.
    if (entry->type != kTypeDword || result.ec != std::errc() || result.ptr != end) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return value;
}

bool RegistryWriteString(std::string_view key, std::string_view name, std::string_view data,
                         std::error_code& error) {
    return PutValue(key, name, kTypeString, std::string(data), error);
}

bool RegistryWriteDword(std::string_view key, std::string_view name, std::uint32_t data,
                        std::error_code& error) {
    // Stored in decimal, the form RegistryReadDword parses: 0x10 is written as "16".
    return PutValue(key, name, kTypeDword, std::to_string(data), error);
}

bool RegistryDeleteValue(std::string_view key, std::string_view name, std::error_code& error) {
    return UpdateKey(key, error, [&](std::vector<Entry>& entries, std::error_code& change_error) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->name == name) {
                // Erasing invalidates the iterator, so the search has to stop here. Removing the
                // last value leaves an empty key file, and the key still exists.
                entries.erase(it);
                return true;
            }
        }
        change_error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    });
}

bool RegistryDeleteKey(std::string_view key, std::error_code& error) {
    error.clear();
    const auto file = RegistryKeyFile(key);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Without the lock, a writer that had already read the key could write it back after the
    // removal.
    WriteLock lock(error);
    if (error) {
        return false;
    }
    // Deleting a key that does not exist counts as success. Only this key's own file goes; subkeys
    // in the folder beside it stay.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace taliq::platform
