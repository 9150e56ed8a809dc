#pragma once

#include <curl/curl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

#include "common/network/curlion/socket_watcher.h"

namespace taliq::network {

// Waits for one socket to become readable and/or writable and reports each
// readiness until stopped. Every pending wait holds the watcher. The wanted
// readiness may change while it runs: a wait already pending is kept rather
// than cancelled and started again, which spares the I/O loop a
// re-registration each time libcurl changes its mind.
class AsioSingleSocketWatcher : public std::enable_shared_from_this<AsioSingleSocketWatcher> {
public:
    using Event = curlion::SocketWatcher::Event;
    using Callback = curlion::SocketWatcher::Callback;

    // Watches a socket that libcurl opened through the socket manager.
    AsioSingleSocketWatcher(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                            curl_socket_t handle, Event event, Callback callback);
    // Watches a duplicate of a socket that libcurl owns; the duplicate is closed
    // when the watcher stops.
    AsioSingleSocketWatcher(std::shared_ptr<boost::asio::posix::stream_descriptor> duplicate,
                            curl_socket_t handle, Event event, Callback callback);
    ~AsioSingleSocketWatcher();

    void Start();
    // From now on reports only `event`; a readiness no longer wanted that is
    // already queued is dropped.
    void SetEvent(Event event);
    // No callback runs after this, also for a readiness already queued.
    void Stop();
    // The same as Stop, but a wait already pending stays with the socket, so
    // that Resume costs no new registration.
    void Pause();
    // Reports `event` again to `callback` after Pause.
    void Resume(Event event, Callback callback);
    bool paused() const { return stopped_; }

private:
    static bool Wants(Event event, bool for_write);
    void Wait(bool for_write);
    void OnReady(const boost::system::error_code& error, bool can_write);

    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    std::shared_ptr<boost::asio::posix::stream_descriptor> duplicate_;
    curl_socket_t handle_;
    Event event_;
    Callback callback_;
    bool stopped_ = false;
    // Indexed by for_write.
    bool pending_[2] = {false, false};
};

}  // namespace taliq::network
