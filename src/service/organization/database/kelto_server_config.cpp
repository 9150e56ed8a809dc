#include "service/organization/database/kelto_server_config.h"

#include <fstream>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::storage {

namespace {

// A configuration file larger than this is not one.
constexpr std::uintmax_t kMaxConfigFileSize = 16 * 1024 * 1024;

// The private copy is made and read here; it never outlives the call.
class ConfigCopy {
public:
    explicit ConfigCopy(std::filesystem::path path) : path_(std::move(path)) {}
    ~ConfigCopy() { base::RemoveFile(path_); }
    ConfigCopy(const ConfigCopy&) = delete;
    ConfigCopy& operator=(const ConfigCopy&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies the configuration into a new 0600 file of a 0700 temporary folder
// (it may name database credentials). Empty path on failure, logged.
std::filesystem::path CopyConfig(const KeltoServerLocation& location) {
    std::error_code error;
    std::string content;
    std::filesystem::path copy;
    if (platform::ReadSmallFile(location.ConfigFile(), kMaxConfigFileSize, content, error) &&
        platform::CreatePrivateFolders(location.TempDir(), error)) {
        copy = platform::CreateUniqueFile(location.TempDir(), ".tmp", error);
    }
    if (!copy.empty()) {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            error = std::make_error_code(std::errc::io_error);
            base::RemoveFile(copy);
            copy.clear();
        }
    }
    if (copy.empty()) {
        base::LogRecord() << "Copy kelto config file failed. Error: " << base::ErrorText(error)
                          << ".";
    }
    return copy;
}

}  // namespace

std::filesystem::path KeltoServerLocation::InstallDir() const {
    return install_dir.empty() ? base::GetInstallDir() : install_dir;
}

std::filesystem::path KeltoServerLocation::TempDir() const {
    return temp_dir.empty() ? base::GetTempDir() : temp_dir;
}

std::filesystem::path KeltoServerLocation::ConfigFile() const {
    const auto install = InstallDir();
    // Without an install folder there is no configuration to read (a relative
    // "Config" would name some folder of the working directory).
    return install.empty() ? std::filesystem::path() : install / "Config" / "keltoserver.xml";
}

std::string GetKeltoServerConnectionString(const std::string& tag,
                                           const KeltoServerLocation& location) {
    const auto copy_path = CopyConfig(location);
    if (copy_path.empty()) {
        return {};
    }
    const ConfigCopy copy(copy_path);
    auto value = ReadKeltoServerConfigAttribute(tag, copy.path());
    const auto dots = value.find("..");
    if (dots != std::string::npos) {
        value.replace(dots, 2, location.InstallDir().string());
    }
    return value;
}

std::string ReadKeltoServerConfigAttribute(const std::string& tag,
                                           const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        base::LogRecord() << "Open kelto config file failed.";
        return {};
    }
    // One text of all lines, each followed by a space; a CR before the line
    // feed is the line end's, not the text's.
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r' && !in.eof()) {
            line.pop_back();
        }
        text += line;
        text += ' ';
    }
    const auto start = text.find("<" + tag);
    const auto end = text.find("</" + tag + ">");
    // Not found is the largest position: a start without an end takes the
    // rest of the text, a missing start is never found.
    if (start == std::string::npos || end <= start) {
        base::LogRecord() << "DBServer tag not found in kelto config file.";
        return {};
    }
    const std::string element =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = element.find("DBConnstring=\"");
    if (at == std::string::npos) {
        at = element.find("DBConnString=\"");
    }
    if (at == std::string::npos) {
        base::LogRecord() << "DBConnstring attribute not found in kelto config file.";
        return {};
    }
    const auto value_start = at + 14;
    const auto value_end = element.find('"', value_start);
    return element.substr(value_start, value_end == std::string::npos ? std::string::npos
                                                                      : value_end - value_start);
}

std::string DatabaseFilePath(const std::string& connection_string) {
    const auto at = connection_string.find("DBQ=");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + 4;
    const auto end = connection_string.find(';', start);
    return connection_string.substr(start, end == std::string::npos ? std::string::npos
                                                                    : end - start);
}

}  // namespace taliq::storage
