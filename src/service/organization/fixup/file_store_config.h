#pragma once

// Once at every service start: the KELTO file server must keep every file on
// disk. When its settings in "<install>/Config/keltoserver.xml" lack
// StoreAllFileToDisk="TRUE", the file is rewritten (a one-time backup
// "<file>.vsbackup" first) and the running file servers, "Vaultkeep.exe", are
// ended so that they start again with it.
//
// Runs on the main thread during start-up; every outcome is logged, none
// stops the start-up.

#include <cstddef>
#include <filesystem>
#include <string>

namespace taliq::logic {

struct FileStoreConfigOptions {
    // Empty: the registry's INSTALLDIR.
    std::filesystem::path install_dir;
};

void CheckFileStoreConfig(const FileStoreConfigOptions& options = {});

// The file's lines, each without its trailing CR and LF run and followed by
// "\n"; empty when the file cannot be read or is empty.
std::string ReadTextFileLines(const std::filesystem::path& path);

struct TextRange {
    std::size_t start = 0;
    std::size_t length = 0;
};

// The text between the end of `open` and the start of `close`, both found
// within `search` (the first `open` at or after its start, then the first
// `close` after that). An `open` also matches a longer element name.
bool FindElementRange(const std::string& text, const std::string& open, const std::string& close,
                      const TextRange& search, TextRange& found);

// Makes the FileServer settings hold <FileStore StoreAllFileToDisk="TRUE"/>
// inside <Ex_Setting>; true when `text` was changed (one edit at most).
bool FixFileStoreSetting(std::string& text);

// Backs the file up once ("<path>.vsbackup", never overwritten; no edit
// without it), writes `text` with CRLF line ends through a temporary file in
// the same folder that is synced and renamed over it, and reads it back.
// False, with the file untouched or verified, on any failure.
bool WriteConfigWithBackup(const std::filesystem::path& path, const std::string& text);

// Ends every process started as "Vaultkeep.exe" (exact case) whose program
// lies under `install_dir`; never this process.
void TerminateVaultkeepProcesses(const std::filesystem::path& install_dir);

}  // namespace taliq::logic
