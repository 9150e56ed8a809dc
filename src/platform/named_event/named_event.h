#pragma once

// Named auto-reset event: a FIFO under the machine root's run/ folder, opened
// read-write and non-blocking by every end. Setting it writes one byte; a
// satisfied wait drains every byte, which resets it.

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace taliq::platform {

class NamedEvent {
public:
    // Creates the event or opens the existing one (0660). Null and `error` set
    // on failure.
    static std::unique_ptr<NamedEvent> Create(std::string_view name, std::error_code& error);
    ~NamedEvent();

    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Signals the event; setting a signalled event keeps it signalled.
    bool Set(std::error_code& error);
    // Consumes the signal; true when the event was signalled.
    bool Reset();
    int native_handle() const { return fd_; }

private:
    explicit NamedEvent(int fd) : fd_(fd) {}
    int fd_;
};

// A waitable object on an I/O loop that owns its event: a satisfied wait
// resets the event before its completion runs.
class EventWaiter {
public:
    EventWaiter(std::unique_ptr<NamedEvent> event, std::shared_ptr<boost::asio::io_context> io);
    ~EventWaiter();

    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

    // `done` runs on the I/O loop: with no error when the event was signalled,
    // with std::errc::operation_canceled after Close. Any thread.
    void AsyncWait(std::function<void(const std::error_code&)> done);
    // Cancels a pending wait and closes the event. Any thread.
    void Close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace taliq::platform
