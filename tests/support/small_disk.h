#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace taliq::test {

// Takes every free byte of the filesystem that holds `folder` with a file of
// its own there ("filler"), as a disk that has filled up.
inline void FillDisk(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

inline void FreeDisk(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::remove(folder / "filler", error);
}

// A small tmpfs of its own mounted on `folder` while it lives, for a test
// whose files must meet a full disk. `mounted()` false where this machine does
// not allow it (not root): the test is skipped.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const char* size) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            // Lazily: what the test ran may still hold a file open.
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    void Fill() const { FillDisk(folder_); }
    void Free() const { FreeDisk(folder_); }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace taliq::test
