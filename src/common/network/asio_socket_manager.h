#pragma once

#include <map>
#include <memory>

#include "common/network/curlion/socket_factory.h"
#include "common/network/curlion/socket_watcher.h"

namespace boost::asio {
class io_context;
}

namespace taliq::network {

class AsioSingleSocketWatcher;

// Opens libcurl's connection sockets on an I/O loop and waits for their
// readiness there. Sockets that libcurl opens by itself (the resolver's wake-up
// socket) are watched too, through a duplicate, so that a host name lookup
// completes as soon as it is done; libcurl keeps owning those.
class AsioSocketManager : public curlion::SocketFactory, public curlion::SocketWatcher {
public:
    explicit AsioSocketManager(boost::asio::io_context& io_service);
    ~AsioSocketManager() override;

    curl_socket_t Open(curlsocktype purpose, const curl_sockaddr* address) override;
    bool Close(curl_socket_t socket) override;

    void Watch(curl_socket_t socket, Event event, const Callback& callback) override;
    void StopWatching(curl_socket_t socket) override;

    std::size_t OpenSocketCount() const;
    // Paused watchers of open sockets included.
    std::size_t WatcherCount() const { return watchers_.size(); }

private:
    struct Sockets;
    std::unique_ptr<Sockets> sockets_;
    std::map<curl_socket_t, std::shared_ptr<AsioSingleSocketWatcher>> watchers_;
    boost::asio::io_context& io_service_;
};

}  // namespace taliq::network
