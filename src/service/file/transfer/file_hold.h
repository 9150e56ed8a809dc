#pragma once

// Holds a file for the life of a transfer: a shared lock on it, which the
// temporary-file cleaner respects, so neither the file nor any other link to
// it is removed while the transfer reads it.

#include <filesystem>
#include <system_error>

namespace taliq::logic {

class FileHold {
public:
    FileHold() = default;
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    // Fails for anything but a regular file (links are not followed) and for
    // a file already removed.
    bool Hold(const std::filesystem::path& path, std::error_code& error);
    void Release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace taliq::logic
