#pragma once

// A small JSON settings file that both programs read and write at the same
// time, each through its own object. Every access holds the machine-wide lock
// "Global\Corvane.KeltoTaliqPlugin.Config_" + file name, so stores on files of
// the same name share one lock. Values are text at dot-separated paths
// ("Org.Version").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace taliq::base {

class ConfigStorage {
public:
    // Opens the lock and loads the file.
    explicit ConfigStorage(const std::filesystem::path& path);
    // Does not write the file.
    ~ConfigStorage();

    ConfigStorage(const ConfigStorage&) = delete;
    ConfigStorage& operator=(const ConfigStorage&) = delete;

    // Files larger than this, or nested deeper, are not parsed.
    static constexpr std::uintmax_t kMaxFileSize = 1 << 20;
    static constexpr int kMaxDepth = 32;

    // Replaces the values held by the file's content; a missing file leaves the
    // store empty. A file that cannot be read (a folder, no access, too large,
    // too deep, not valid JSON) also leaves it empty and is logged.
    void Load();

    // The text at `path`, or "" when there is none.
    std::string Get(const std::string& path);

    // Stores the value and saves the file. The file is read again under the
    // lock first, so keys that another program stored since are kept; a file
    // that cannot be read is renamed to "<file>.unreadable" (or ".unreadable.N")
    // before the save, never written over. The file is written as
    // "<file>.saving" (0600, folders made 0700) and renamed over the file; a
    // failed save is logged and leaves the file as it was. A path or value that
    // is not UTF-8, or a path of kMaxDepth components or more, is refused and
    // logged: the file could not be read back.
    void Set(const std::string& path, const std::string& value);

    // Stores several values with one save under one hold of the lock, so no
    // reader sees some of them changed and others not. Refused as `Set`
    // refuses; when any path or value is refused, nothing is stored or saved.
    void SetMany(const std::vector<std::pair<std::string, std::string>>& values);

    const std::filesystem::path& path() const { return path_; }

    // The lock's name for a settings file.
    static std::string MutexName(const std::filesystem::path& path);

private:
    struct State;
    bool Save();

    std::filesystem::path path_;
    std::unique_ptr<State> state_;
};

}  // namespace taliq::base
