#include "service/message/journal/journal_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace taliq::logic {

JournalReserve::JournalReserve(std::filesystem::path file, std::uint64_t bytes)
    : file_(std::move(file)), bytes_(bytes) {}

bool JournalReserve::Keep() {
    struct stat st;
    if (bytes_ == 0) {
        // Only what an earlier run left there: a regular file (it was made
        // with O_EXCL|O_NOFOLLOW). A link or anything else is not ours.
        if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(file_.c_str());
        }
        kept_ = false;
        return false;
    }
    if (::lstat(file_.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes_ &&
            static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes_) {
            kept_ = true;
            return true;
        }
        // Half made by a run that was killed meanwhile, or not ours.
        ::unlink(file_.c_str());
    }
    kept_ = false;
    // Twice over: a reserve that took the last free room would only be given
    // up again by the next write.
    if (!HasRoom(file_.parent_path(), 2 * bytes_)) {
        return false;
    }
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Blocks of its own, not a hole: only allocated room can be given back.
    const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_)) == 0;
    ::close(fd);
    if (!made) {
        ::unlink(file_.c_str());
        return false;
    }
    kept_ = true;
    return true;
}

bool JournalReserve::FitsItsDisk() const {
    struct statvfs fs;
    if (::statvfs(file_.parent_path().c_str(), &fs) != 0) {
        return true;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    // Some filesystems (FUSE mounts among them) give no size: unknown fits.
    return size == 0 || bytes_ <= size / 2;
}

bool JournalReserve::HasRoom(const std::filesystem::path& folder, std::uint64_t bytes) {
    struct statvfs fs;
    return ::statvfs(folder.c_str(), &fs) == 0 &&
           static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes;
}

bool JournalReserve::GiveUp() {
    if (!kept_) {
        return false;
    }
    kept_ = false;
    return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace taliq::logic
