/*
 * Keeps one descriptor for the file a download writes, with fd_ at -1 whenever nothing is open.
 * Open vets the file on a local descriptor and stores it only after every check has passed, Write
 * loops until the bytes are out, and Close gives up the descriptor whether or not the close
 * succeeds. A caller that must know of late write errors calls Close itself, since the destructor
 * discards them.
 */
#include "service/file/transfer/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace taliq::logic {

TargetFile::~TargetFile() {
    std::error_code ignored;
    Close(ignored);
}

bool TargetFile::Open(const std::filesystem::path& path, std::error_code& error) {
    std::error_code ignored;
    Close(ignored);
    // Non-blocking, so a FIFO at the path cannot hold the thread; the type is
    // checked before anything is truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved before close, which may overwrite it.
        error.assign(errno, std::generic_category());
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        error.assign(errno, std::generic_category());
        ::close(fd);
        return false;
    }
    fd_ = fd;
    error.clear();
    return true;
}

bool TargetFile::Write(std::string_view bytes, std::error_code& error) {
    if (fd_ < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // write may take only part: 3000 of 8000 bytes leaves 5000 for the next round.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error.assign(errno, std::generic_category());
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool TargetFile::Close(std::error_code& error) {
    if (fd_ < 0) {
        return true;
    }
    int fd = fd_;
    // Forgotten before the close, so a failed close is not tried again on a number the system may
    // have reused.
    fd_ = -1;
    if (::close(fd) != 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace taliq::logic
