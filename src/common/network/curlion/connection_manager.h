#pragma once

#include <curl/curl.h>

#include <functional>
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

    // Transfers started between BeginBatch and EndBatch take their first step
    // together in EndBatch, on its caller's stack. That step is the time-out
    // libcurl asks for, due at once, when it is given a transfer; as a task of
    // its own it would cost the loop one more poll. Not nested.
    void BeginBatch();
    void EndBatch();

    // `handler` runs as the outermost of the manager's calls that can finish
    // transfers returns (a time-out, a socket's readiness, EndBatch, a
    // StartConnection outside those), after every finished hook of that call,
    // when one of them asked for it with RunAtCallEnd: the place to hand on
    // what the hooks gathered without waiting for the loop's next turn.
    // Nothing of the manager is touched after it runs.
    void SetCallEndHandler(std::function<void()> handler) {
        call_end_handler_ = std::move(handler);
    }
    // From a hook: the call-end handler runs once as the current call ends
    // (at once outside a call).
    void RunAtCallEnd();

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
    void Enter() { ++call_depth_; }
    // Runs the call-end handler when the outermost call leaves.
    void Leave();

    std::shared_ptr<SocketFactory> socket_factory_;
    std::shared_ptr<SocketWatcher> socket_watcher_;
    std::shared_ptr<Timer> timer_;
    CURLM* multi_;
    RecyclingMap<CURL*, std::shared_ptr<Connection>> running_;
    std::function<void()> call_end_handler_;
    int call_depth_ = 0;
    bool call_end_wanted_ = false;
    bool batching_ = false;
    // libcurl asked for a time-out due now while a batch was being started.
    bool due_at_batch_end_ = false;
};

}  // namespace curlion
