#pragma once

#include <filesystem>
#include <string>

namespace taliq {

// The installation's client key, kept in "keltoclient.ini" of the config
// folder as the line "client_key:<key>". The wizard makes the key when the
// file holds none; the service only reads it. UI thread only.
class KELTOClientKey {
public:
    explicit KELTOClientKey(std::filesystem::path config_dir);
    virtual ~KELTOClientKey() = default;

    // The key of the file, or a new one written to it. Always 0; a key that
    // could not be written is still handed out for this run, and
    // `write_failed` says so, so the administrator is told before registering.
    int GetClientKey(std::string& key);

    const std::string& last_key() const { return last_key_; }
    bool write_failed() const { return write_failed_; }
    std::filesystem::path file_path() const;

private:
    std::filesystem::path config_dir_;
    std::string last_key_;
    bool write_failed_ = false;
};

// 0 when the file opened (the key is left unchanged when its first line holds
// no ':'), -1 when it did not ("Open keltoclient.ini failed.").
int ReadClientKeyFile(const std::filesystem::path& file, std::string& key);

// Writes "client_key:<key>\n" (0600, through a temporary file). A file that
// holds something else is first kept beside it as "keltoclient.ini.bak". 0 on
// success, -1 on failure (logged).
int WriteClientKeyFile(const std::filesystem::path& file, const std::string& key);

// 32 lower-case hexadecimal digits from 16 random bytes; empty when the
// random source fails.
std::string MakeClientKey();

}  // namespace taliq
