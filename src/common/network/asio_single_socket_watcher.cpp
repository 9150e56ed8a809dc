/*
 * Turns Asio's one-shot readiness waits into a continuing watch on one descriptor. SetEvent starts
 * a wait for each wanted direction, and OnReady reports the result to the callback and waits again
 * while that direction is still wanted. The pending_ flags keep it to one wait per direction, and
 * stopped_ silences handlers that still arrive. No lock guards this state, so calls must not run
 * concurrently with the handlers. The watcher must be owned by a shared_ptr before Start.
 */
#include "common/network/asio_single_socket_watcher.h"

#include <boost/asio/error.hpp>

namespace taliq::network {

AsioSingleSocketWatcher::AsioSingleSocketWatcher(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, curl_socket_t handle, Event event,
    Callback callback)
    : socket_(std::move(socket)), handle_(handle), event_(event), callback_(std::move(callback)) {}

AsioSingleSocketWatcher::AsioSingleSocketWatcher(
    std::shared_ptr<boost::asio::posix::stream_descriptor> duplicate, curl_socket_t handle,
    Event event, Callback callback)
    : duplicate_(std::move(duplicate)),
      handle_(handle),
      event_(event),
      callback_(std::move(callback)) {}

// Closes only the duplicate; socket_ is shared with its owner and stays open. Pending handlers
// hold the watcher, so none is left by now.
AsioSingleSocketWatcher::~AsioSingleSocketWatcher() {
    boost::system::error_code ignored;
    if (duplicate_) {
        duplicate_->close(ignored);
    }
}

bool AsioSingleSocketWatcher::Wants(Event event, bool for_write) {
    // For a single direction both sides must agree: kRead with for_write false compares false with
    // false and is wanted, with true it is not.
    return event == Event::kReadWrite || (event == Event::kWrite) == for_write;
}

void AsioSingleSocketWatcher::Start() {
    SetEvent(event_);
}

void AsioSingleSocketWatcher::SetEvent(Event event) {
    event_ = event;
    if (stopped_) {
        return;
    }
    // Going from kRead to kReadWrite with a read wait pending starts just the write wait.
    for (bool for_write : {false, true}) {
        if (Wants(event_, for_write) && !pending_[for_write]) {
            Wait(for_write);
        }
    }
}

void AsioSingleSocketWatcher::Stop() {
    // Cancelling cannot recall a handler already queued with success; this flag makes OnReady drop
    // it.
    stopped_ = true;
    boost::system::error_code ignored;
    if (socket_ && socket_->is_open()) {
        socket_->cancel(ignored);
    }
    if (duplicate_ && duplicate_->is_open()) {
        duplicate_->cancel(ignored);
    }
}

void AsioSingleSocketWatcher::Pause() {
    // A readiness that arrives while paused is dropped and clears its pending_ flag, so Resume
    // then starts a fresh wait.
    stopped_ = true;
}

void AsioSingleSocketWatcher::Resume(Event event, Callback callback) {
    // Must come before SetEvent, which starts no wait while stopped_ is set.
    stopped_ = false;
    callback_ = std::move(callback);
    SetEvent(event);
}

void AsioSingleSocketWatcher::Wait(bool for_write) {
    pending_[for_write] = true;
    auto type =
        for_write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read;
    // The captured pointer keeps the watcher alive until the handler has run, even if its owner
    // drops it meanwhile.
    auto handler = [self = shared_from_this(), for_write](const boost::system::error_code& error) {
        self->OnReady(error, for_write);
    };
    if (socket_) {
        socket_->async_wait(type, std::move(handler));
    } else {
        duplicate_->async_wait(type == boost::asio::socket_base::wait_write
                                   ? boost::asio::posix::descriptor_base::wait_write
                                   : boost::asio::posix::descriptor_base::wait_read,
                               std::move(handler));
    }
}

void AsioSingleSocketWatcher::OnReady(const boost::system::error_code& error, bool can_write) {
    // Cleared before the callback, so that a SetEvent made from inside it can start the next wait
    // itself.
    pending_[can_write] = false;
    if (error == boost::asio::error::operation_aborted || stopped_ || !Wants(event_, can_write)) {
        return;
    }
    // Any other error is passed on as readiness: libcurl finds it on its own
    // read or write.
    callback_(handle_, can_write);
    // The callback may have stopped this watch or changed what it wants (and
    // so already started a new wait); otherwise wait again for the same
    // readiness.
    if (!stopped_ && Wants(event_, can_write) && !pending_[can_write]) {
        Wait(can_write);
    }
}

}  // namespace taliq::network
