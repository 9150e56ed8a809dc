#include "service/organization/fixup/file_store_config.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "platform/process_list/process_list.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::logic {

namespace {

constexpr const char* kProcessName = "Vaultkeep.exe";
constexpr std::uintmax_t kMaxConfigFileSize = 16 * 1024 * 1024;

// True when `path` lies inside `folder` (both as the kernel resolves them).
bool IsUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const auto base = std::filesystem::weakly_canonical(folder, error);
    if (error || base.empty()) {
        return false;
    }
    auto it = path.begin();
    for (const auto& part : base) {
        if (part.empty()) {
            continue;  // the trailing separator of a folder path
        }
        if (it == path.end() || *it != part) {
            return false;
        }
        ++it;
    }
    return it != path.end();
}

}  // namespace

std::string ReadTextFileLines(const std::filesystem::path& path) {
    std::string content;
    std::error_code error;
    if (!platform::ReadSmallFile(path, kMaxConfigFileSize, content, error)) {
        return {};
    }
    std::string text;
    std::size_t at = 0;
    while (at < content.size()) {
        auto end = content.find('\n', at);
        const bool ended = end != std::string::npos;
        if (!ended) {
            end = content.size();
        }
        std::string line = content.substr(at, end - at);
        at = ended ? end + 1 : end;
        // A CR before the line feed belongs to the line end.
        if (ended && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto last = line.find_last_not_of("\r\n");
        if (last != std::string::npos) {
            line.erase(last + 1);
        }
        text += line;
        text += '\n';
    }
    return text;
}

bool FindElementRange(const std::string& text, const std::string& open, const std::string& close,
                      const TextRange& search, TextRange& found) {
    const auto search_end = search.start + search.length;
    const auto open_at = text.find(open, search.start);
    if (open_at == std::string::npos || open_at >= search_end) {
        return false;
    }
    const auto content = open_at + open.size();
    const auto close_at = text.find(close, content);
    if (close_at == std::string::npos || close_at >= search_end) {
        return false;
    }
    found = {content, close_at - content};
    return true;
}

bool FixFileStoreSetting(std::string& text) {
    TextRange server;
    if (!FindElementRange(text, "<FileServer", "</FileServer>", {0, text.size()}, server)) {
        base::LogRecord() << "No FileServer element in config.";
        return false;
    }
    TextRange extra;
    if (!FindElementRange(text, "<Ex_Setting", "</Ex_Setting>", server, extra)) {
        text.insert(server.start + server.length,
                    "<Ex_Setting Ver=\"0\"><FileStore StoreAllFileToDisk=\"TRUE\"/></Ex_Setting>");
        return true;
    }
    TextRange store;
    if (!FindElementRange(text, "<FileStore", "/>", extra, store)) {
        text.insert(extra.start + extra.length, "<FileStore StoreAllFileToDisk=\"TRUE\"/>");
        return true;
    }
    const auto attributes = text.substr(store.start, store.length);
    if (attributes.find("StoreAllFileToDisk") != std::string::npos &&
        attributes.find("TRUE") != std::string::npos) {
        return false;
    }
    text.replace(store.start, store.length, " StoreAllFileToDisk=\"TRUE\"");
    return true;
}

bool WriteConfigWithBackup(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    auto backup = path;
    backup += ".vsbackup";
    // The backup keeps the file as it was before the first fix-up: made once,
    // never replaced, and nothing is edited without it. It appears whole or
    // not at all (copied under a temporary name, then linked).
    if (!std::filesystem::exists(std::filesystem::symlink_status(backup, error))) {
        error.clear();
        const auto temp = platform::CreateUniqueFile(path.parent_path(), ".tmp", error);
        if (!temp.empty()) {
            std::filesystem::copy_file(path, temp,
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (!error) {
                std::filesystem::create_hard_link(temp, backup, error);
            }
            base::RemoveFile(temp);
        }
        if (error) {
            base::LogRecord() << "Back up config file failed. Error: " << base::ErrorText(error)
                              << ", Path: " << base::QuotedPath(backup) << ".";
            return false;
        }
    }
    std::string content;
    content.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            content += '\r';
        }
        content += c;
    }
    const auto status = std::filesystem::status(path, error);
    const auto mode = error ? 0644u : static_cast<unsigned>(status.permissions()) & 07777u;
    const auto temp = platform::CreateUniqueFile(path.parent_path(), ".tmp", error);
    if (temp.empty() || !platform::WriteFileAtomically(path, temp, content, mode, error)) {
        base::LogRecord() << "Save config file failed. Error: " << base::ErrorText(error) << ".";
        if (!temp.empty()) {
            base::RemoveFile(temp);
        }
        return false;
    }
    std::string written;
    if (!platform::ReadSmallFile(path, kMaxConfigFileSize, written, error) || written != content) {
        base::LogRecord() << "Verify config file failed.";
        return false;
    }
    return true;
}

void TerminateVaultkeepProcesses(const std::filesystem::path& install_dir) {
    const auto self = ::getpid();
    for (const auto& process : platform::ListProcesses()) {
        if (process.name != kProcessName || process.pid == self) {
            continue;
        }
        std::error_code error;
        const auto program = platform::ProcessExecutable(process.pid, error);
        if (error) {
            base::LogRecord() << "OpenProcess failed. Error: " << error.value() << ".";
            continue;
        }
        // Only the KELTO server's own file server: a program of that name
        // elsewhere is someone else's.
        if (install_dir.empty() || !IsUnder(program, install_dir)) {
            base::LogRecord() << "Skip process outside kelto install folder. Pid: " << process.pid
                              << ", Path: " << base::QuotedPath(program) << ".";
            continue;
        }
        if (!platform::KillProcess(process.pid, error)) {
            base::LogRecord() << "Terminate process failed. Error: " << error.value() << ".";
        }
    }
}

void CheckFileStoreConfig(const FileStoreConfigOptions& options) {
    const auto install_dir = options.install_dir.empty() ? base::GetInstallDir() : options.install_dir;
    const auto path = install_dir.empty() ? std::filesystem::path()
                                          : install_dir / "Config" / "keltoserver.xml";
    base::LogRecord() << "Check file server config in " << base::QuotedPath(path) << ".";
    auto text = path.empty() ? std::string() : ReadTextFileLines(path);
    if (text.empty()) {
        base::LogRecord() << "Read config file failed.";
        return;
    }
    if (!FixFileStoreSetting(text)) {
        base::LogRecord() << "No need to change config.";
        return;
    }
    if (!WriteConfigWithBackup(path, text)) {
        base::LogRecord() << "Write config file failed.";
        return;
    }
    TerminateVaultkeepProcesses(install_dir);
}

}  // namespace taliq::logic
