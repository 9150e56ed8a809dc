#include "service/file/transfer/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace taliq::logic {

FileHold::~FileHold() {
    Release();
}

bool FileHold::Hold(const std::filesystem::path& path, std::error_code& error) {
    Release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // The cleaner holds its lock only across one removal: waiting is short.
    int locked;
    do {
        locked = ::flock(fd, LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    struct stat info {};
    if (locked != 0 || ::fstat(fd, &info) != 0) {
        error.assign(errno, std::generic_category());
        ::close(fd);
        return false;
    }
    // Removed while the lock was awaited, or no regular file at all.
    if (!S_ISREG(info.st_mode) || info.st_nlink == 0) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    error.clear();
    return true;
}

void FileHold::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace taliq::logic
