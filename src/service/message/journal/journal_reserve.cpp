#include "service/message/journal/journal_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace taliq::logic {

JournalReserve::JournalReserve(std::filesystem::path file, std::uint64_t bytes)
    : file_(std::move(file)), bytes_(bytes) {}

bool JournalReserve::Keep(std::uint64_t room_inside) {
    refusal_ = Refusal::kNone;
    if (bytes_ == 0) {
        RemoveLeftover();
        kept_ = false;
        return false;
    }
    struct stat st;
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
    const auto free = FreeBytes(file_.parent_path());
    if (!free) {
        // Without figures, twice over is what the disk allocates.
        kept_ = Allocate(2 * bytes_, bytes_);
        return kept_;
    }
    // Twice over: a reserve that took the last free room would only be given
    // up again by the next write that grows the journal's file.
    if (*free < bytes_ || *free + room_inside < 2 * bytes_) {
        refusal_ = Refusal::kFigures;
        return false;
    }
    kept_ = Allocate(bytes_, bytes_);
    return kept_;
}

JournalReserve::Refusal JournalReserve::Probe(std::uint64_t bytes) {
    refusal_ = Refusal::kNone;
    RemoveLeftover();
    Allocate(bytes, 0);
    return refusal_;
}

void JournalReserve::RemoveLeftover() const {
    // Only a regular file (made with O_EXCL|O_NOFOLLOW). A link or anything
    // else is not ours.
    struct stat st;
    if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::unlink(file_.c_str());
    }
}

bool JournalReserve::Allocate(std::uint64_t bytes, std::uint64_t keep) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = errno;
        refusal_ = Refusal::kCannot;
        return false;
    }
    const int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    bool made = allocated == 0;
    if (made && keep != 0 && keep < bytes) {
        // What is cut off goes back to the disk at once.
        made = ::ftruncate(fd, static_cast<off_t>(keep)) == 0;
        error_ = made ? 0 : errno;
    } else {
        error_ = allocated;
    }
    ::close(fd);
    if (made && keep != 0) {
        return true;
    }
    ::unlink(file_.c_str());
    if (!made) {
        refusal_ = error_ == ENOSPC || error_ == EDQUOT ? Refusal::kAllocation : Refusal::kCannot;
    }
    return false;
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

std::optional<std::uint64_t> JournalReserve::DiskBytes(const std::filesystem::path& folder) {
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_blocks == 0) {
        return std::nullopt;
    }
    // Blocks only the superuser may take are no room for this account, as
    // FreeBytes counts them.
    const std::uint64_t superuser_only = fs.f_bfree > fs.f_bavail ? fs.f_bfree - fs.f_bavail : 0;
    const std::uint64_t blocks = fs.f_blocks > superuser_only ? fs.f_blocks - superuser_only : 0;
    return blocks * fs.f_frsize;
}

std::uint64_t JournalReserve::MostKeptBeside(std::uint64_t disk, std::uint64_t content) {
    // Twice the reserve beside what the journal holds could be kept while it
    // holds no more; a quarter of the disk besides lets it take in a backlog
    // and its log (bounded at a quarter of the free room on a small disk)
    // before a shortage has to wait for the backlog to leave.
    constexpr std::uint64_t kBlock = 4096;
    const std::uint64_t taken = content + disk / 4;
    if (taken >= disk) {
        return 0;
    }
    return (disk - taken) / 2 / kBlock * kBlock;
}

std::optional<std::uint64_t> JournalReserve::FreeBytes(const std::filesystem::path& folder) {
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_blocks == 0) {
        // No size, and so no free room either, that means anything.
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool JournalReserve::GiveUp() {
    if (!kept_) {
        return false;
    }
    kept_ = false;
    return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace taliq::logic
