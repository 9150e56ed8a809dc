/*
 * Deletes old files below the temporary folder, once per interval, from a timer on the cleaner's
 * thread. Start arms the timer; each expiry runs Clean and then arms the next wait, so passes
 * never overlap on the timer. Clean walks the folder first and removes afterwards, taking a file
 * lock before each removal so that files in use stay. The cleaner must be owned by a shared_ptr
 * before Start, because the timer's handler refers to it weakly.
 */
#include "service/cleaner/temp_file_cleaner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/base/log/log_text.h"

namespace taliq::logic {
namespace {

// Whole seconds on the same scale as st_mtime, which it is compared with.
std::int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void LogCleanError(const std::error_code& error, const std::filesystem::path& path1,
                   const std::filesystem::path& path2) {
    base::LogRecord() << "[TempFileCleaner] Clean temp file error. ErrorCode: " << base::ErrorText(error)
                      << ", Path1: " << base::QuotedPath(path1) << ", Path2: " << base::QuotedPath(path2)
                      << ".";
}

// Only kFailed is logged by the caller; a held file is passed over silently and looked at again in
// the next pass.
enum class RemoveOutcome { kRemoved, kHeld, kFailed };

// Removes the file unless another holder has it locked; the lock is held
// across the removal so no transfer takes the file in between.
RemoveOutcome RemoveUnlessHeld(const std::filesystem::path& path, std::error_code& error) {
    // The path may have changed since the walk: O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps a FIFO from blocking the thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return RemoveOutcome::kRemoved;  // already gone
        }
        error = std::error_code(errno, std::generic_category());
        return RemoveOutcome::kFailed;
    }
    // LOCK_NB returns at once instead of waiting for a transfer to end. flock locks belong to the
    // open file, so one taken elsewhere in this same process conflicts too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int lock_error = errno;
        ::close(fd);
        if (lock_error == EWOULDBLOCK) {
            return RemoveOutcome::kHeld;
        }
        error = std::error_code(lock_error, std::generic_category());
        return RemoveOutcome::kFailed;
    }
    const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (!removed) {
        error = std::error_code(errno, std::generic_category());
    }
    ::close(fd);
    return removed ? RemoveOutcome::kRemoved : RemoveOutcome::kFailed;
}

}  // namespace

// Not owning the loop: a wait pending when the thread stops is dropped with
// the loop, and what its handler held goes with it.
struct TempFileCleaner::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// An interval of 0 or less selects a default, so the stored one is above zero. Without a thread or
// its loop `timer_` stays null: Start then schedules nothing, but Clean still works when called
// directly.
TempFileCleaner::TempFileCleaner(TempFileCleanerOptions options)
    : thread_(options.thread ? options.thread
                             : base::ThreadManager::Instance()->GetGenericThread("TempFileCleaner")),
      interval_seconds_(options.interval_seconds > 0 ? options.interval_seconds
                        : base::IsTestDomainEnabled() ? kTestIntervalSeconds
                                                      : kIntervalSeconds),
      temp_dir_(options.temp_dir.empty() ? base::GetTempDir() : options.temp_dir),
      now_(options.now ? options.now : SystemNow) {
    if (thread_) {
        if (auto io_service = thread_->GetIoService()) {
            timer_ = std::make_unique<Timer>(*io_service);
        }
    }
}

// Defined here, where Timer is complete, as the unique_ptr needs to delete it.
TempFileCleaner::~TempFileCleaner() = default;

void TempFileCleaner::Start() {
    base::LogRecord() << "[TempFileCleaner] Start.";
    ScheduleNextClean();
}

void TempFileCleaner::ScheduleNextClean() {
    if (!timer_) {
        return;
    }
    // Setting the expiry cancels a wait still pending, so a second Start restarts the interval
    // rather than adding a second chain of passes.
    timer_->timer.expires_after(std::chrono::seconds(interval_seconds_));
    // A weak hold: a wait dropped with its stopped thread must not keep the
    // cleaner (and through it the thread) alive. The owner holds it meanwhile.
    std::weak_ptr<TempFileCleaner> weak = shared_from_this();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnTimer(error);
        }
    });
}

void TempFileCleaner::OnTimer(const boost::system::error_code& error) {
    // A cancelled wait must neither clean nor arm the timer again.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    Clean();
    // Armed after the pass, so the time a pass takes is added to the interval.
    ScheduleNextClean();
}

std::uint64_t TempFileCleaner::Clean() {
    base::LogRecord() << "[TempFileCleaner] Begin cleaning temp files.";
    std::error_code error;
    std::filesystem::path error_path;
    std::uint64_t count = RemoveOldFiles(error, error_path);
    if (error) {
        LogCleanError(error, error_path, {});
        count = 0;
    }
    base::LogRecord() << "[TempFileCleaner] End cleaning temp files. Count: " << count << ".";
    return count;
}

std::uint64_t TempFileCleaner::RemoveOldFiles(std::error_code& error,
                                              std::filesystem::path& error_path) {
    const std::int64_t now = now_();
    // Collected first so that the walk is finished before anything in the folders is deleted.
    std::vector<std::filesystem::path> old_files;
    std::filesystem::recursive_directory_iterator it(temp_dir_, error);
    if (error) {
        error_path = temp_dir_;
        return 0;
    }
    while (it != std::filesystem::recursive_directory_iterator()) {
        struct stat info {};
        // Links are neither followed nor removed.
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const std::int64_t age = now - static_cast<std::int64_t>(info.st_mtime);
            // With 86400 s, a file aged exactly 86400 stays and one aged 86401 goes. One just
            // under the limit waits for the next pass, so a file can last nearly two days. A time
            // in the future gives a negative age and stays.
            if (age >= 0 && age > interval_seconds_) {
                old_files.push_back(it->path());
            }
        }
        it.increment(error);
        if (error) {
            break;
        }
    }
    // A walk that breaks off removes nothing, not even the files already selected.
    if (error) {
        error_path = temp_dir_;
        return 0;
    }
    for (const auto& file : old_files) {
        std::error_code remove_error;
        if (RemoveUnlessHeld(file, remove_error) == RemoveOutcome::kFailed) {
            // The others still go.
            LogCleanError(remove_error, file, {});
        }
    }
    // Counts the files selected, including those that were held or failed.
    return old_files.size();
}

}  // namespace taliq::logic
