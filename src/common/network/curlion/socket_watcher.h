#pragma once

#include <curl/curl.h>

#include <functional>

namespace curlion {

// Tells when a socket is ready for reading or writing.
class SocketWatcher {
public:
    enum Event {
        kRead = 0,
        kWrite = 1,
        kReadWrite = 2,
    };
    // (socket, can-write)
    using Callback = std::function<void(curl_socket_t, bool)>;

    virtual ~SocketWatcher() = default;
    // A socket already watched keeps its callback; only what it waits for
    // changes.
    virtual void Watch(curl_socket_t socket, Event event, const Callback& callback) = 0;
    virtual void StopWatching(curl_socket_t socket) = 0;
};

}  // namespace curlion
