/*
 * Wraps an inotify descriptor in an Asio stream descriptor, so folder changes wake the I/O loop.
 * Open registers the watch, AsyncWait waits for readability and drains the queue before calling
 * back, and Close cancels the wait. Each wait covers one wake-up, so the caller must start another
 * to keep watching. A pending wait shares ownership of Impl and can therefore finish after the
 * FolderWatch is gone.
 */
#include "platform/folder_watch/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <optional>

namespace taliq::platform {

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a folder.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

std::error_code Errno() {
    return {errno, std::generic_category()};
}

}  // namespace

struct FolderWatch::Impl {
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
};

FolderWatch::FolderWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() {
    Close();
}

std::unique_ptr<FolderWatch> FolderWatch::Open(const std::filesystem::path& folder,
                                               std::shared_ptr<boost::asio::io_context> io,
                                               std::error_code& error) {
    error.clear();
    if (!io) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    // Non-blocking is required: the drain loop in AsyncWait stops when a read reports EAGAIN.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = Errno();
        return nullptr;
    }
    // An empty name means no folder at all, as it does for the Windows call.
    if (folder.empty() || ::inotify_add_watch(fd, folder.c_str(), kWatchMask) < 0) {
        error = folder.empty() ? std::make_error_code(std::errc::no_such_file_or_directory)
                               : Errno();
        ::close(fd);
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    // The descriptor owns fd from here on.
    impl->descriptor.emplace(*io, fd);
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

void FolderWatch::AsyncWait(std::function<void(const std::error_code&)> done) {
    // After Close this returns without calling `done`.
    if (!impl_->descriptor || !impl_->descriptor->is_open()) {
        return;
    }
    impl_->descriptor->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [impl = impl_, done = std::move(done)](const boost::system::error_code& wait_error) {
            // Close can run after the wait completed but before this handler does, so the
            // descriptor is checked as well. Any wait error is reported as a cancellation.
            if (wait_error || !impl->descriptor || !impl->descriptor->is_open()) {
                done(std::make_error_code(std::errc::operation_canceled));
                return;
            }
            // Consume everything queued; the folder's removal ends the watch.
            alignas(inotify_event) char buffer[4096];
            std::error_code result;
            // Reading until the queue is empty folds a burst of changes into one callback and
            // keeps old events from waking the next wait.
            for (;;) {
                const auto length =
                    ::read(impl->descriptor->native_handle(), buffer, sizeof(buffer));
                if (length < 0) {
                    if (errno != EAGAIN && errno != EINTR) {
                        result = Errno();
                    }
                    if (errno != EINTR) {
                        break;
                    }
                    continue;
                }
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    // The kernel sends this when the watch is removed, for instance with its
                    // folder. The result is kept while the remaining events are drained.
                    if (event->mask & IN_IGNORED) {
                        result = std::make_error_code(std::errc::no_such_file_or_directory);
                    }
                    // Events vary in length: a 16-byte header followed by `len` bytes of padded
                    // name, so a name field of 16 moves on by 32.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            done(result);
        });
}

void FolderWatch::Close() {
    // Makes a repeated call harmless, as happens when the destructor follows an explicit Close.
    if (impl_ && impl_->descriptor && impl_->descriptor->is_open()) {
        boost::system::error_code ignored;
        impl_->descriptor->cancel(ignored);
        impl_->descriptor->close(ignored);
    }
}

}  // namespace taliq::platform
