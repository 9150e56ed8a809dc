#pragma once

// A small JSON settings file that both programs read and write at the same
// time, each through its own object. Every access holds the machine-wide lock
// "Global\Corvane.KeltoTaliqPlugin.Config_" + file name, so stores on files of
// the same name share one lock. Values are text at dot-separated paths
// ("Org.Version").

#include <filesystem>
#include <memory>
#include <string>

namespace taliq::base {

class ConfigStorage {
public:
    // Opens the lock and loads the file.
    explicit ConfigStorage(const std::filesystem::path& path);
    // Does not write the file.
    ~ConfigStorage();

    ConfigStorage(const ConfigStorage&) = delete;
    ConfigStorage& operator=(const ConfigStorage&) = delete;

    // Replaces the values held by the file's content; a missing or unreadable
    // file, or one that is not valid JSON, leaves the store empty.
    void Load();

    // The text at `path`, or "" when there is none.
    std::string Get(const std::string& path);

    // Stores the value and saves the file. The file is read again under the
    // lock first, so keys that another program stored since are kept. The file
    // is written as "<file>.saving" (0600, folders made 0700) and renamed over
    // the file; a failed save is logged and leaves the file as it was.
    void Set(const std::string& path, const std::string& value);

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
