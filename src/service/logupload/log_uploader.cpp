#include "service/logupload/log_uploader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/zip/zip_helpers.h"
#include "service/config/config_manager.h"
#include "common/base/log/log_text.h"

namespace taliq::logic {
namespace fs = std::filesystem;

namespace {

// Configuration files bigger than this are not read into the bundle.
constexpr std::uintmax_t kMaxConfigFileSize = 16 * 1024 * 1024;
// KELTO files bigger than this are left out.
constexpr std::size_t kMaxRedactedFileSize = 1024 * 1024;

enum class EntryKind { kFile, kFolder, kOther };

// Never through a symbolic link.
EntryKind KindOf(const fs::path& path, std::int64_t* mtime = nullptr) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return EntryKind::kOther;
    }
    if (mtime != nullptr) {
        *mtime = static_cast<std::int64_t>(info.st_mtime);
    }
    if (S_ISREG(info.st_mode)) {
        return EntryKind::kFile;
    }
    return S_ISDIR(info.st_mode) ? EntryKind::kFolder : EntryKind::kOther;
}

bool ReadSmallFile(const fs::path& path, std::string& content) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > kMaxConfigFileSize) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    content = out.str();
    return static_cast<bool>(in) || in.eof();
}

bool WriteNewFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool CopyPlainFile(const fs::path& from, const fs::path& to, fs::copy_options options) {
    std::error_code error;
    fs::copy_file(from, to, options, error);
    return !error;
}

std::string BundleName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d.%H-%M-%S", &local);
    return std::string("KeltoFeedbackLogs_") + text;
}

std::string RedactStaticConfig(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        const auto key_end = line.find_first_of(" \t", start);
        if (start != std::string::npos && line[start] != '#' && key_end != std::string::npos &&
            IsSecretName(line.substr(start, key_end - start))) {
            line = line.substr(0, key_end) + " ***";
        }
        out += line + "\n";
    }
    return out;
}

void RedactTree(boost::property_tree::ptree& tree) {
    for (auto& [name, child] : tree) {
        if (child.empty()) {
            if (IsSecretName(name) && !child.data().empty()) {
                child.data() = "***";
            }
        } else {
            RedactTree(child);
        }
    }
}

}  // namespace

bool IsSecretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kPatterns[] = {"sessionkey", "skey",     "clientkey", "token",
                                            "password",   "pwd",      "secret",    "cookie",
                                            "aeskey",     "privatekey"};
    for (const char* pattern : kPatterns) {
        if (name.find(pattern) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> RedactJsonSettings(const std::string& json) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(json);
        boost::property_tree::read_json(in, tree);
        RedactTree(tree);
        std::ostringstream out;
        boost::property_tree::write_json(out, tree);
        return out.str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string RedactPasswords(const std::string& text) {
    // A plain scan (no regular expression: their backtracking can exhaust the
    // stack on long lines). Every name that contains "password" or "pwd" and
    // is followed by '=' gets its value replaced, quoted or not; an element
    // named so gets its text replaced.
    auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
               c == '-';
    };
    std::string lower(text.size(), '\0');
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t password = lower.find("password", at);
        const std::size_t pwd = lower.find("pwd", at);
        const std::size_t found = std::min(password, pwd);
        if (found == std::string::npos) {
            break;
        }
        std::size_t name_begin = found;
        while (name_begin > 0 && is_name_char(text[name_begin - 1])) {
            --name_begin;
        }
        std::size_t cursor = found;
        while (cursor < text.size() && is_name_char(text[cursor])) {
            ++cursor;
        }
        const std::size_t name_end = cursor;
        while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '\t')) {
            ++cursor;
        }
        std::size_t value_begin = std::string::npos;
        std::size_t value_end = std::string::npos;
        if (cursor < text.size() && text[cursor] == '=') {
            ++cursor;
            while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '\t')) {
                ++cursor;
            }
            if (cursor < text.size() && (text[cursor] == '"' || text[cursor] == '\'')) {
                const char quote = text[cursor];
                value_begin = cursor + 1;
                value_end = text.find(quote, value_begin);
                if (value_end == std::string::npos) {
                    value_end = text.size();
                }
            } else {
                value_begin = cursor;
                value_end = text.find_first_of(";\r\n<>\"' \t", value_begin);
                if (value_end == std::string::npos) {
                    value_end = text.size();
                }
            }
        } else if (name_begin > 0 && text[name_begin - 1] == '<') {
            const std::size_t tag_end = text.find('>', name_end);
            if (tag_end != std::string::npos && text[tag_end - 1] != '/') {
                value_begin = tag_end + 1;
                value_end = text.find('<', value_begin);
                if (value_end == std::string::npos) {
                    value_end = text.size();
                }
            }
        }
        if (value_begin == std::string::npos) {
            at = std::max(name_end, found + 1);
            continue;
        }
        out.append(text, copied, value_begin - copied);
        out += "***";
        copied = value_end;
        at = value_end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool CopyRecentLogFiles(const fs::path& source, const fs::path& destination) {
    std::vector<std::pair<fs::path, std::int64_t>> files;
    std::int64_t newest = 0;
    std::error_code error;
    fs::directory_iterator it(source, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::int64_t mtime = 0;
        switch (KindOf(it->path(), &mtime)) {
            case EntryKind::kFile:
                files.emplace_back(it->path(), mtime);
                newest = std::max(newest, mtime);
                break;
            case EntryKind::kFolder:
                if (!CopyRecentLogFiles(it->path(), destination / it->path().filename())) {
                    return false;
                }
                break;
            case EntryKind::kOther:
                break;
        }
    }
    if (error) {
        return false;
    }
    if (files.empty()) {
        return true;
    }
    fs::create_directories(destination, error);
    if (error) {
        return false;
    }
    for (const auto& [file, mtime] : files) {
        if (mtime >= newest - LogUploader::kLogWindowSeconds &&
            !CopyPlainFile(file, destination / file.filename(),
                           fs::copy_options::overwrite_existing)) {
            return false;
        }
    }
    return true;
}

bool CopyConfigFiles(const fs::path& config_dir, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error || KindOf(config_dir) != EntryKind::kFolder) {
        return false;
    }
    std::string content;
    const fs::path settings = config_dir / kConfigFileName;
    if (KindOf(settings) == EntryKind::kFile && ReadSmallFile(settings, content)) {
        // A file that does not parse cannot be cleaned, so it stays out.
        if (auto redacted = RedactJsonSettings(content)) {
            if (!WriteNewFile(destination / kConfigFileName, *redacted)) {
                return false;
            }
        }
    }
    const fs::path static_config = config_dir / "StaticConfig";
    if (KindOf(static_config) == EntryKind::kFile && ReadSmallFile(static_config, content)) {
        if (!WriteNewFile(destination / "StaticConfig", RedactStaticConfig(content))) {
            return false;
        }
    }
    return true;
}

const std::vector<std::string>& LogUploader::KeltoConfigNames() {
    static const std::vector<std::string> kNames = {
        "keltoserver.xml", "keltoserver.ini", "keltoserver.config", "database.xml",
        "dbconfig.xml",    "fileserver.xml",  "fileserver.ini",     "infoserver.xml",
        "license.xml",     "log4cxx.xml",     "serverlist.xml",     "update.xml",
        "webserver.xml",   "AppConfig",       "AppFile",            "Config",
    };
    return kNames;
}

bool CopyKeltoServerConfig(const fs::path& install_dir, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) {
        return false;
    }
    if (install_dir.empty()) {
        return true;
    }
    auto copy_redacted = [](const fs::path& from, const fs::path& to) {
        std::string content;
        if (!ReadSmallFile(from, content) || content.size() > kMaxRedactedFileSize) {
            return true;  // too big or unreadable: left out
        }
        return WriteNewFile(to, RedactPasswords(content));
    };
    for (const auto& name : LogUploader::KeltoConfigNames()) {
        const fs::path path = install_dir / name;
        switch (KindOf(path)) {
            case EntryKind::kFile:
                if (!copy_redacted(path, destination / name)) {
                    return false;
                }
                break;
            case EntryKind::kFolder: {
                fs::create_directories(destination / name, error);
                if (error) {
                    return false;
                }
                fs::directory_iterator it(path, error);
                for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                    if (KindOf(it->path()) == EntryKind::kFile &&
                        !copy_redacted(it->path(), destination / name / it->path().filename())) {
                        return false;
                    }
                }
                if (error) {
                    return false;
                }
                break;
            }
            case EntryKind::kOther:
                break;
        }
    }
    return true;
}

LogUploader::LogUploader(std::shared_ptr<network::Session> session, LogUploaderOptions options)
    : LogCollectionUploader(std::move(session), "[LogUploader] ", ""),
      options_(std::move(options)) {}

fs::path LogUploader::TempDir() const {
    return options_.temp_dir.empty() ? base::GetTempDir() : options_.temp_dir;
}

fs::path LogUploader::ConfigDir() const {
    return options_.config_dir.empty() ? base::GetConfigDir() : options_.config_dir;
}

fs::path LogUploader::InstallDir() const {
    return options_.install_dir.empty() ? base::GetInstallDir() : options_.install_dir;
}

void LogUploader::Upload() {
    base::LogRecord() << "[LogUploader] " << this << " Begin uploading log.";
    std::error_code error;
    if (!fs::exists(sourcePath, error) || error) {
        base::LogRecord() << "[LogUploader] " << this
                          << " Log directory not found. Path: " << base::QuotedPath(sourcePath) << ".";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }
    if (!Zip()) {
        base::LogRecord() << "[LogUploader] " << this << " Zip log file failed.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    Post();
}

bool LogUploader::Zip() {
    std::error_code error;
    const fs::path temp_dir = TempDir();
    fs::create_directories(temp_dir, error);
    const fs::path bundle = temp_dir / BundleName();
    archivePath = bundle;
    archivePath += ".zip";
    bool made = !error && CopyRecentLogFiles(sourcePath, bundle) &&
                CopyConfigFiles(ConfigDir(), bundle / "Config") &&
                CopyKeltoServerConfig(InstallDir(), bundle / "KELTOServerConfig") &&
                base::CompressPath(bundle.string(), archivePath.string());
    // Nothing of a bundle stays behind, whatever happened.
    fs::remove_all(bundle, error);
    made = made && !error && KindOf(archivePath) == EntryKind::kFile;
    if (!made) {
        fs::remove(archivePath, error);
    }
    return made;
}

}  // namespace taliq::logic
