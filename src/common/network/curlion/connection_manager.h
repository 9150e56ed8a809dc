#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>

#include "common/network/curlion/connection.h"
#include "common/network/curlion/recycling_map.h"
#include "common/network/curlion/socket_factory.h"
#include "common/network/curlion/socket_watcher.h"
#include "common/network/curlion/timer.h"

namespace curlion {

// Runs transfers on one libcurl multi handle in multi-socket mode: libcurl says
// which sockets to watch and when to wake up, the three services carry that out.
// Everything, construction aside, runs on the thread that drives the services.
class ConnectionManager {
public:
    // The result a transfer ends with when libcurl refuses to take it.
    static constexpr std::int32_t kAddFailedResult = CURLE_FAILED_INIT;
    // Idle connections kept for reuse. libcurl's own limit follows the number
    // of transfers running, so a batch that ends together would otherwise close
    // most of its connections just before the next batch needs them.
    static constexpr long kMaxIdleConnections = 64;

    ConnectionManager(std::shared_ptr<SocketFactory> socket_factory,
                      std::shared_ptr<SocketWatcher> socket_watcher, std::shared_ptr<Timer> timer);
    ~ConnectionManager();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Starts the transfer; a connection that is still running is left alone.
    // Every start ends in exactly one call of the connection's finished hook.
    void StartConnection(const std::shared_ptr<Connection>& connection);

    std::size_t RunningCount() const { return running_.size(); }

private:
    static int TimerFunction(CURLM* multi, long timeout_ms, void* user);
    static int SocketFunction(CURL* easy, curl_socket_t socket, int what, void* user,
                              void* socket_pointer);
    static curl_socket_t OpenSocketFunction(void* user, curlsocktype purpose,
                                            curl_sockaddr* address);
    static int CloseSocketFunction(void* user, curl_socket_t socket);

    void OnTimer();
    void OnSocket(curl_socket_t socket, bool can_write);
    void CollectFinished();

    std::shared_ptr<SocketFactory> socket_factory_;
    std::shared_ptr<SocketWatcher> socket_watcher_;
    std::shared_ptr<Timer> timer_;
    CURLM* multi_;
    RecyclingMap<CURL*, std::shared_ptr<Connection>> running_;
};

}  // namespace curlion
