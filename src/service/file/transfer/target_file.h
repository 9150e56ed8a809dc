#pragma once

// The file a download writes. Opened created or truncated, never through a
// symbolic link and never as anything but a regular file (a folder, a device
// or a FIFO at the path is refused). Every write is checked, so a full disk or
// a file-size limit is a failure of the download rather than a short file.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace taliq::logic {

class TargetFile {
public:
    TargetFile() = default;
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    bool Open(const std::filesystem::path& path, std::error_code& error);
    // All the bytes, or false with `error` set.
    bool Write(std::string_view bytes, std::error_code& error);
    // False when the close reports a late write error.
    bool Close(std::error_code& error);
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace taliq::logic
