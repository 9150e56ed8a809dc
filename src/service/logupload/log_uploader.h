#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/logupload/log_upload_form.h"

namespace taliq::logic {

struct LogUploaderOptions {
    // Empty: the installation's folders.
    std::filesystem::path temp_dir;
    std::filesystem::path config_dir;
    // Empty: the KELTO server's install folder from the registry.
    std::filesystem::path install_dir;
};

// Collects a feedback bundle (recent logs of both programs, the service's
// settings with their secrets replaced, the KELTO server's configuration files
// with their passwords replaced), zips it in the temporary folder and posts it
// to the log-collection endpoint. Runs synchronously on the caller's thread;
// the answer comes back there. Neither the bundle folder nor the archive
// outlives the upload.
class LogUploader : public LogCollectionUploader {
public:
    explicit LogUploader(std::shared_ptr<network::Session> session,
                         LogUploaderOptions options = {});

    // Callback once: code 3 when sourcePath (the logs folder) is missing, 1
    // when the bundle could not be made, the network result, or success.
    void Upload();

    // Builds the bundle folder and the archive; true when the archive exists.
    bool Zip();

    // Logs newer than this, counted back from a folder's newest file, go in.
    static constexpr std::int64_t kLogWindowSeconds = 345600;
    // The KELTO server's configuration files, then its configuration folders.
    static const std::vector<std::string>& KeltoConfigNames();

private:
    std::filesystem::path TempDir() const;
    std::filesystem::path ConfigDir() const;
    std::filesystem::path InstallDir() const;

    const LogUploaderOptions options_;
};

// The copy steps of the bundle; each returns false on a file-system error.
bool CopyRecentLogFiles(const std::filesystem::path& source,
                        const std::filesystem::path& destination);
// Only "Config.cfg" (secret values replaced by "***") and "StaticConfig" (lines
// of secret keys replaced); never the client key file, the push token or the
// organisation files.
bool CopyConfigFiles(const std::filesystem::path& config_dir,
                     const std::filesystem::path& destination);
bool CopyKeltoServerConfig(const std::filesystem::path& install_dir,
                           const std::filesystem::path& destination);

// True for a settings name that holds a secret (session key, token, password...).
bool IsSecretName(std::string name);
// Config.cfg's JSON with every secret value replaced; nothing when it does not parse.
std::optional<std::string> RedactJsonSettings(const std::string& json);
// Values under secret names (see IsSecretName) in a KELTO configuration text
// replaced by "***": XML elements and attributes, JSON, YAML, INI, connection
// strings, and PEM private key blocks.
std::string RedactPasswords(const std::string& text);

}  // namespace taliq::logic
