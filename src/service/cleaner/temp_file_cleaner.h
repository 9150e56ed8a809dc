#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace boost::system {
class error_code;
}
namespace taliq::base {
class Thread;
}

namespace taliq::logic {

struct TempFileCleanerOptions {
    // 0: 86400 s, or 120 s when the test hosts are on at construction. Both
    // the period and the age limit.
    std::int32_t interval_seconds = 0;
    // Empty: the installation's temporary folder.
    std::filesystem::path temp_dir;
    // Seconds since 1970-01-01 UTC; empty: the system clock.
    std::function<std::int64_t()> now;
    // Empty: the thread manager's generic thread for "TempFileCleaner".
    std::shared_ptr<base::Thread> thread;
};

// Once per interval deletes every regular file below the temporary folder
// whose last change is older than the interval. Runs on its generic thread;
// never stopped, its timer ends with the thread. A file that cannot be removed
// is logged and the others still go; a file a transfer holds (flock) stays.
class TempFileCleaner : public std::enable_shared_from_this<TempFileCleaner> {
public:
    static constexpr std::int32_t kIntervalSeconds = 86400;
    static constexpr std::int32_t kTestIntervalSeconds = 120;

    explicit TempFileCleaner(TempFileCleanerOptions options = {});
    ~TempFileCleaner();

    TempFileCleaner(const TempFileCleaner&) = delete;
    TempFileCleaner& operator=(const TempFileCleaner&) = delete;

    // The first cleaning one interval after Start.
    void Start();

    // One pass now, on the calling thread; returns the count it logs.
    std::uint64_t Clean();

    std::int32_t interval_seconds() const { return interval_seconds_; }

private:
    void ScheduleNextClean();
    void OnTimer(const boost::system::error_code& error);
    // The files selected; a failed walk sets `error`.
    std::uint64_t RemoveOldFiles(std::error_code& error, std::filesystem::path& error_path);

    struct Timer;

    std::shared_ptr<base::Thread> thread_;
    std::unique_ptr<Timer> timer_;
    const std::int32_t interval_seconds_;
    const std::filesystem::path temp_dir_;
    const std::function<std::int64_t()> now_;
};

}  // namespace taliq::logic
