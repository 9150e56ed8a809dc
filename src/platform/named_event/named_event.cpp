/*
 * Implements an auto-reset event on a FIFO, where unread bytes mean signalled and an empty pipe
 * means not signalled. Create makes or opens the FIFO, Set adds a byte and Reset drains it.
 * EventWaiter owns one event and watches it on an Asio loop; its state is shared with each pending
 * completion, so it outlives the waiter when a wait is still queued. One mutex guards that state
 * against a Close from another thread.
 */
#include "platform/named_event/named_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/named_event/object_path.h"

namespace taliq::platform {

namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

// Reads every pending byte; true when there was at least one.
bool Drain(int fd) {
    bool signalled = false;
    char buffer[256];
    for (;;) {
        // Needs a non-blocking descriptor, as the loop ends when read reports an empty pipe. After
        // 300 Sets, for example, it reads 256 bytes, then 44, then gets EAGAIN and returns true
        // once for all of them.
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            signalled = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return signalled;
    }
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, std::error_code& error) {
    auto path = RunObjectPath("ev.", name, error);
    if (error) {
        return nullptr;
    }
    // An existing FIFO is the normal case for every opener after the first, so EEXIST goes on to
    // the open below.
    if (::mkfifo(path.c_str(), 0660) == 0) {
        // The umask may have taken group bits away.
        ::chmod(path.c_str(), 0660);
    } else if (errno != EEXIST) {
        error = LastError();
        return nullptr;
    }
    // Read-write: the open never waits for a peer and the FIFO never reports
    // end of file while this end holds it.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = LastError();
        return nullptr;
    }
    struct stat info {};
    // The name may already belong to something other than a FIFO, such as a regular file, on which
    // waiting and draining would not work as an event.
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        ::close(fd);
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<NamedEvent>(new NamedEvent(fd));
}

NamedEvent::~NamedEvent() {
    ::close(fd_);
}

bool NamedEvent::Set(std::error_code& error) {
    // The value carries no meaning; Drain looks only at whether bytes arrived.
    const char signal = 1;
    for (;;) {
        if (::write(fd_, &signal, 1) == 1) {
            error.clear();
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full pipe is a signalled event.
            error.clear();
            return true;
        }
        error = LastError();
        return false;
    }
}

bool NamedEvent::Reset() {
    return Drain(fd_);
}

struct EventWaiter::Impl {
    std::mutex mutex;
    std::unique_ptr<NamedEvent> event;
    std::shared_ptr<boost::asio::io_context> io;  // held while open
    // Still reaches the loop after Close has dropped the strong reference, so that a later
    // AsyncWait can report its cancellation there.
    std::weak_ptr<boost::asio::io_context> weak_io;
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
};

EventWaiter::EventWaiter(std::unique_ptr<NamedEvent> event,
                         std::shared_ptr<boost::asio::io_context> io)
    : impl_(std::make_shared<Impl>()) {
    impl_->io = std::move(io);
    impl_->weak_io = impl_->io;
    impl_->event = std::move(event);
    if (impl_->event && impl_->io) {
        // The stream descriptor closes the descriptor it is given and NamedEvent closes its own,
        // so each needs a separate one. Both refer to the same open FIFO. If duplication fails,
        // AsyncWait reports cancellation.
        int fd = ::fcntl(impl_->event->native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            impl_->descriptor.emplace(*impl_->io, fd);
        }
    }
}

EventWaiter::~EventWaiter() {
    Close();
}

void EventWaiter::AsyncWait(std::function<void(const std::error_code&)> done) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->descriptor || !impl_->descriptor->is_open()) {
        auto io = impl_->weak_io.lock();
        lock.unlock();
        if (io) {
            // Posted instead of called directly, so the callback does not run inside the caller's
            // AsyncWait.
            boost::asio::post(*io, [done = std::move(done)] {
                done(std::make_error_code(std::errc::operation_canceled));
            });
        }
        return;
    }
    impl_->descriptor->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [impl = impl_, done = std::move(done)](const boost::system::error_code& wait_error) {
            std::error_code result;
            {
                std::lock_guard lock(impl->mutex);
                // Close can come between the FIFO turning readable and this handler running. The
                // wait then has no error but the event is gone, and the result is still a
                // cancellation.
                if (wait_error || !impl->event) {
                    result = std::make_error_code(std::errc::operation_canceled);
                } else {
                    impl->event->Reset();
                }
            }
            // Runs with the mutex released, so the callback may call AsyncWait again or Close.
            done(result);
        });
}

void EventWaiter::Close() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->descriptor && impl_->descriptor->is_open()) {
        boost::system::error_code ignored;
        impl_->descriptor->cancel(ignored);
        impl_->descriptor->close(ignored);
    }
    // The descriptor is registered with the loop, so it has to go before the last reference to the
    // loop may be dropped below. A second Close finds everything empty and changes nothing.
    impl_->descriptor.reset();
    impl_->event.reset();
    // A cancelled wait may stay queued on a loop that no longer runs; it holds
    // this state, so the state must not hold the loop.
    impl_->io.reset();
}

}  // namespace taliq::platform
