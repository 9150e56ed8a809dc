#include "common/network/asio_socket_manager.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/network/asio_single_socket_watcher.h"

namespace taliq::network {

using Tcp = boost::asio::ip::tcp;

struct AsioSocketManager::Sockets {
    std::map<curl_socket_t, std::shared_ptr<Tcp::socket>> owned;
};

AsioSocketManager::AsioSocketManager(boost::asio::io_context& io_service)
    : sockets_(std::make_unique<Sockets>()), io_service_(io_service) {}

AsioSocketManager::~AsioSocketManager() {
    for (const auto& [socket, watcher] : watchers_) {
        watcher->Stop();
    }
    watchers_.clear();
    boost::system::error_code ignored;
    for (const auto& [handle, socket] : sockets_->owned) {
        socket->close(ignored);
    }
}

curl_socket_t AsioSocketManager::Open(curlsocktype purpose, const curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr || address->family != AF_INET) {
        return CURL_SOCKET_BAD;
    }
    auto socket = std::make_shared<Tcp::socket>(io_service_);
    boost::system::error_code error;
    socket->open(Tcp::v4(), error);
    if (error) {
        return CURL_SOCKET_BAD;
    }
    curl_socket_t handle = socket->native_handle();
    sockets_->owned[handle] = std::move(socket);
    return handle;
}

bool AsioSocketManager::Close(curl_socket_t handle) {
    auto found = sockets_->owned.find(handle);
    if (found == sockets_->owned.end()) {
        return false;
    }
    std::shared_ptr<Tcp::socket> socket = std::move(found->second);
    sockets_->owned.erase(found);
    // A watch still pending, paused or not, ends as cancelled before the
    // descriptor goes.
    StopWatching(handle);
    boost::system::error_code error;
    socket->close(error);
    return !error;
}

void AsioSocketManager::Watch(curl_socket_t handle, Event event, const Callback& callback) {
    auto existing = watchers_.find(handle);
    if (existing != watchers_.end()) {
        if (existing->second->paused()) {
            existing->second->Resume(event, callback);
        } else {
            existing->second->SetEvent(event);
        }
        return;
    }
    std::shared_ptr<AsioSingleSocketWatcher> watcher;
    auto owned = sockets_->owned.find(handle);
    if (owned != sockets_->owned.end()) {
        watcher = std::make_shared<AsioSingleSocketWatcher>(owned->second, handle, event, callback);
    } else {
        // Not one of ours: wait on a duplicate so libcurl may close its socket
        // whenever it likes without disturbing the I/O loop's registrations.
        int duplicate = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) {
            return;
        }
        auto descriptor =
            std::make_shared<boost::asio::posix::stream_descriptor>(io_service_, duplicate);
        watcher = std::make_shared<AsioSingleSocketWatcher>(descriptor, handle, event, callback);
    }
    watchers_[handle] = watcher;
    watcher->Start();
}

void AsioSocketManager::StopWatching(curl_socket_t handle) {
    auto found = watchers_.find(handle);
    if (found == watchers_.end()) {
        return;
    }
    if (sockets_->owned.count(handle) != 0) {
        // One of ours, still open: libcurl lets go of it while the connection
        // waits in its cache and takes it up again for the next transfer on
        // it. Its watcher waits paused until then or until the socket closes.
        found->second->Pause();
        return;
    }
    std::shared_ptr<AsioSingleSocketWatcher> watcher = std::move(found->second);
    watchers_.erase(found);
    watcher->Stop();
}

std::size_t AsioSocketManager::OpenSocketCount() const {
    return sockets_->owned.size();
}

}  // namespace taliq::network
