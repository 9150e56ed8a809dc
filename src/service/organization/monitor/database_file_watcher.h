#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

namespace taliq::base {
class Thread;
}
namespace taliq::platform {
class FolderWatch;
}

namespace taliq::logic {

// Watches the folder of the KELTO database file and calls the change handler
// when the file's last-write time (in whole seconds) differs from the one
// seen before: writes to other files of the folder wake it but change
// nothing, and several writes within one second count as one. Calls the
// error handler when watching fails; it is not restarted by itself.
//
// Start, Stop and every completion run on `thread` (the LogicThread); the
// handlers are set before the first Start.
class DatabaseFileWatcher : public std::enable_shared_from_this<DatabaseFileWatcher> {
public:
    DatabaseFileWatcher(std::filesystem::path path, std::shared_ptr<base::Thread> thread);
    ~DatabaseFileWatcher();

    DatabaseFileWatcher(const DatabaseFileWatcher&) = delete;
    DatabaseFileWatcher& operator=(const DatabaseFileWatcher&) = delete;

    void SetChangeHandler(std::function<void()> handler) { change_handler_ = std::move(handler); }
    void SetErrorHandler(std::function<void()> handler) { error_handler_ = std::move(handler); }

    // Reads the current last-write time and starts watching (replacing a
    // watch that runs). A watch that cannot start is logged and reported to
    // the error handler.
    void Start();
    // Ends the watch; its pending wait completes as cancelled, unreported.
    void Stop();

    const std::filesystem::path& path() const { return path_; }
    // The last-write time stored after the last check (seconds since 1970,
    // -1 when unreadable). Stored after the change handler returned, so a
    // value equal to the file's means that change was handled. Any thread.
    std::int64_t last_write_time() const { return last_write_time_.load(); }
    // Wake-ups handled so far. Any thread.
    std::uint64_t notifications() const { return notifications_.load(); }

    // The file's last-write time in whole seconds since 1970.
    static std::optional<std::int64_t> ReadLastWriteTime(const std::filesystem::path& path);

private:
    void Wait();
    void OnNotified(const std::error_code& error);
    void CheckLastWriteTime();
    void ReportError();

    const std::filesystem::path path_;
    const std::shared_ptr<base::Thread> thread_;
    std::unique_ptr<platform::FolderWatch> watch_;
    std::atomic<std::int64_t> last_write_time_{-1};
    std::atomic<std::uint64_t> notifications_{0};
    std::function<void()> change_handler_;
    std::function<void()> error_handler_;
};

}  // namespace taliq::logic
