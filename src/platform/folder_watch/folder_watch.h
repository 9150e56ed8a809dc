#pragma once

// Change notification for one folder (inotify): wakes when a file directly in
// the folder is written, closed after writing or moved into it (a replace by
// rename counts). Which file changed is not reported, as a Windows change
// notification does not report it either: the waiter looks at what it cares
// about itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace taliq::platform {

class FolderWatch {
public:
    // Starts watching `folder` (sub-folders are not watched). Null and `error`
    // set (an errno value) when the folder cannot be watched.
    static std::unique_ptr<FolderWatch> Open(const std::filesystem::path& folder,
                                             std::shared_ptr<boost::asio::io_context> io,
                                             std::error_code& error);
    ~FolderWatch();

    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // One wait; `done` runs on the I/O loop once something changed, after the
    // pending notifications were consumed: no error, or the error that ended
    // the watch (std::errc::no_such_file_or_directory when the folder went
    // away), or std::errc::operation_canceled after Close. One wait at a time;
    // the loop's thread only.
    void AsyncWait(std::function<void(const std::error_code&)> done);
    // Cancels a pending wait and stops watching. The loop's thread only.
    void Close();

private:
    struct Impl;
    explicit FolderWatch(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace taliq::platform
