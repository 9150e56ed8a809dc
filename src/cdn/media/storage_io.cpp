/*
 * Wraps POSIX file calls behind plain return values and keeps the errno of a failure for
 * lastError(). Reads and writes carry their own offset, so the descriptor's file position is
 * neither used nor moved. Their length argument goes in as the bytes wanted and comes back as the
 * bytes done.
 */
#include "cdn/media/storage_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cdn/comm/xlogger.h"

namespace CStorageIO {
namespace {

const char kStorageIoTag[] = "CStorageIO";
// One value per thread, so a failure elsewhere cannot overwrite it. Success does not reset it, so
// it has meaning only after a failure.
thread_local int tLastError = 0;

int fail(int error) {
    tLastError = error;
    return -1;
}

void makeParents(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0)
        return;
    // Makes each directory level up to the last slash: for "/data/a/b.txt" the cut is 7, giving
    // "/data" and then "/data/a".
    for (size_t at = path.find('/', 1); at != std::string::npos && at <= cut;
         at = path.find('/', at + 1)) {
        std::string level = path.substr(0, at);
        // A level that already exists is fine. Any other failure ends the walk quietly, and the
        // open that follows in createFile() reports the error.
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

}  // namespace

int lastError() {
    return tLastError;
}

int openForRead(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0)
            return fd;
        tLastError = errno;
    }
    return -1;
}

int openOrCreateFile(const std::string& path, int mode) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        tLastError = errno;
        XLOG_PRINTF(kLevelError, kStorageIoTag, "openOrCreateFile err:%u", static_cast<unsigned>(errno));
    }
    return fd;
}

int createFile(const std::string& path, int mode) {
    makeParents(path);
    // O_TRUNC empties a file already there, while openOrCreateFile() keeps its content. O_NOFOLLOW
    // refuses a symbolic link as the last part of the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        tLastError = errno;
        XLOG_PRINTF(kLevelError, kStorageIoTag, "createFile err:%u", static_cast<unsigned>(errno));
    }
    return fd;
}

bool exists(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int readFile(int fd, int64_t offset, void* buffer, int64_t& length) {
    if (fd < 0 || buffer == nullptr || offset < 0 || length < 0)
        return fail(EINVAL);
    int64_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done,
                              static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            tLastError = errno;
            XLOG_PRINTF(kLevelError, kStorageIoTag, "ReadFile err:%u", static_cast<unsigned>(errno));
            length = done;
            return -1;
        }
        // End of file is no failure: asking for 8192 bytes where 5000 remain returns 0 with length
        // 5000, so callers must check length.
        if (got == 0)
            break;
        done += got;
    }
    length = done;
    return 0;
}

int writeFile(int fd, int64_t offset, const void* buffer, int64_t& length) {
    if (fd < 0 || buffer == nullptr || offset < 0 || length < 0)
        return fail(EINVAL);
    int64_t done = 0;
    while (done < length) {
        ssize_t put = ::pwrite(fd, static_cast<const char*>(buffer) + done,
                               static_cast<size_t>(length - done), offset + done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in; ending here also keeps the loop
            // from spinning.
            tLastError = put < 0 ? errno : EIO;
            XLOG_PRINTF(kLevelError, kStorageIoTag, "WriteFile err:%u", static_cast<unsigned>(tLastError));
            length = done;
            return -1;
        }
        done += put;
    }
    length = done;
    return 0;
}

int deleteFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return fail(errno);
    return 0;
}

// Both paths must lie on one file system, since rename cannot cross to another and no copy is
// tried.
int moveFile(const std::string& from, const std::string& to) {
    // rename replaces the target in one step.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        tLastError = errno;
        XLOG_PRINTF(kLevelError, kStorageIoTag, "error: renamefile exception. %s to %s", from.c_str(),
                    to.c_str());
        return -1;
    }
    return 0;
}

int64_t getFileLength(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        tLastError = errno;
        XLOG_PRINTF(kLevelError, kStorageIoTag, "error: getFileLength %d .", errno);
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

int createFolder(const std::string& path) {
    if (path.empty())
        return 0;
    // Only the last level is made here; its parent must already exist.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno);
    return 0;
}

void closeFile(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // Resetting the caller's variable makes a second close harmless, as the system may have given
    // the old number to another file.
    fd = -1;
}

}  // namespace CStorageIO
