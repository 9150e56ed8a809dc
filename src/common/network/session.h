#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/network/curlion/recycling_map.h"
#include "common/network/network_settings.h"
#include "common/network/request.h"
#include "common/network/response.h"

struct curl_slist;

namespace curlion {
class ConnectionManager;
class HttpConnection;
}  // namespace curlion

namespace boost::asio {
class io_context;
}

namespace taliq::base {
class InterprocessMessageSource;
class Thread;
}  // namespace taliq::base

namespace taliq::network {

class AsioSocketManager;

// Where a session announces that the network started or stopped failing
// (interprocess message ids 8 and 9): the interprocess channel's sender, or
// anything else a test puts there.
class NetworkObserver {
public:
    virtual ~NetworkObserver() = default;
    virtual void Send(std::int32_t message_id, std::int32_t parameter) = 0;
};

inline constexpr std::int32_t kNetworkErrorMessage = 8;
inline constexpr std::int32_t kNetworkSuccessMessage = 9;

// The HTTP client. Requests may be sent from any thread; the transfers run on
// the network thread and the callbacks are posted back to the sending thread.
// The last owner may let go on any thread: the driver, its sockets and its
// timer are then released on the network thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    using DataCallback = std::function<void(const std::string&)>;
    using CompletionCallback = std::function<void(const std::shared_ptr<Response>&)>;

    // Transport failures retried at once, at most this many times per request.
    static constexpr std::uint32_t kMaxRetries = 3;
    // The port whose state every finished request records.
    static constexpr std::int32_t kRecordedPort = 443;

    struct RequestItem {
        std::uint64_t id = 0;
        std::shared_ptr<Request> request;
        DataCallback data_callback;
        CompletionCallback completion_callback;
        std::shared_ptr<base::Thread> calling_thread;
        // Body data already went to the data callback: a retry would splice
        // two attempts, so the request is not retried any more.
        bool data_delivered = false;
        // The answer, made with the item in one allocation and handed to the
        // completion through a pointer that shares the item's ownership.
        Response response;
    };

    // Made with make_shared; the observer (the program's end of the interprocess
    // channel) may be null. Uses the process-wide settings (GetNetworkSettings).
    Session(std::shared_ptr<base::Thread> network_thread,
            std::shared_ptr<base::InterprocessMessageSource> observer);
    Session(std::shared_ptr<base::Thread> network_thread,
            std::shared_ptr<base::InterprocessMessageSource> observer,
            const NetworkSettings& settings);
    Session(std::shared_ptr<base::Thread> network_thread,
            std::shared_ptr<NetworkObserver> observer);
    Session(std::shared_ptr<base::Thread> network_thread, std::shared_ptr<NetworkObserver> observer,
            const NetworkSettings& settings);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint64_t Send(const std::shared_ptr<Request>& request, CompletionCallback completion);
    // The body goes to `data` in pieces on the sending thread, before the
    // completion; the response's body then stays empty.
    std::uint64_t SendWithDataCallback(const std::shared_ptr<Request>& request, DataCallback data,
                                       CompletionCallback completion);

    // Requests that ran on a finished connection of the same shape.
    std::uint64_t reused_connections() const { return reused_connections_.load(); }

    // Empty when the CA bundle did not pass its check.
    const std::string& ca_file_path() const { return ca_file_path_; }

    // Once the network thread's loop is shut down after its thread was joined
    // (Thread::Release): nothing in flight can finish any more, so the
    // requests' callbacks, and the owners of this session they may hold, are
    // let go; later sends are dropped.
    void OnLoopReleased();

    // Network thread only.
    void StartRequest(const std::shared_ptr<RequestItem>& item);
    bool OnData(const std::shared_ptr<RequestItem>& item, const char* data, std::size_t size);
    void OnRequestFinished(const std::shared_ptr<RequestItem>& item,
                           const std::shared_ptr<curlion::HttpConnection>& connection);

    // A finished connection; its record keeps the shape of the request it
    // was made for.
    struct Retired {
        std::shared_ptr<curlion::HttpConnection> connection;
        bool reusable = false;
    };
    using Idle = Retired;

private:
    // Finished connections kept configured, and the largest body they keep.
    static constexpr std::size_t kMaxIdleConnections = 64;
    static constexpr std::size_t kMaxReusedBody = 64 * 1024;
    // The most deliveries a new batch makes room for ahead: under a kibibyte,
    // which the allocator still serves from its per-thread cache (the batch
    // is freed on the calling thread, so a larger block costs both threads).
    static constexpr std::size_t kMaxReservedBatch = 16;

    // A piece of a streamed body, or (`completion`) the request's answer.
    struct Delivery {
        std::shared_ptr<RequestItem> item;
        std::string piece;
        bool completion = false;
    };
    // Deliveries for one calling thread, handed over together.
    struct CallerBatch {
        std::shared_ptr<base::Thread> thread;
        std::vector<Delivery> deliveries;
    };
    class SessionConnection;

    static bool IsReusable(const Request& request);
    std::shared_ptr<curlion::HttpConnection> TakeIdle(const Request& request);
    void CheckCaFile(const NetworkSettings& settings);
    void Announce();
    void StartQueued();
    void PostToCaller(Delivery delivery);
    void OnDriverCallEnd();
    void FlushOutbox();
    static void Deliver(std::vector<Delivery>& deliveries);

    std::shared_ptr<base::Thread> network_thread_;
    std::shared_ptr<boost::asio::io_context> io_;
    std::shared_ptr<curlion::ConnectionManager> connection_manager_;
    std::shared_ptr<AsioSocketManager> socket_manager_;
    std::atomic<std::uint64_t> last_request_id_{0};
    curlion::RecyclingMap<std::uint64_t, std::shared_ptr<curlion::HttpConnection>>
        requests_in_flight_;
    std::string ca_file_path_;
    std::shared_ptr<NetworkObserver> observer_;
    curl_slist* connect_to_ = nullptr;
    // Sent but not yet picked up by the network thread.
    std::mutex inbox_mutex_;
    std::vector<std::shared_ptr<RequestItem>> inbox_;
    // Network thread only.
    std::vector<std::shared_ptr<RequestItem>> starting_;
    std::vector<CallerBatch> outbox_;
    // Finished connections, released or kept after the answers went out.
    std::vector<Retired> retired_;
    // Kept for a later request of the same shape.
    std::vector<Idle> idle_;
    std::atomic<std::uint64_t> reused_connections_{0};
    // When the outbox goes to its threads.
    enum class Flush {
        kNone,
        kDeferred,   // a task of its own, after the loop's next poll
        kAtCallEnd,  // as the driver's call that filled it ends
    };
    Flush flush_ = Flush::kNone;
    // Deliveries in the last batch handed to a thread.
    std::size_t last_batch_size_ = 0;
    // Known to the loop, which tells it when it is released.
    std::atomic<bool> watching_loop_{false};
    std::atomic<bool> loop_released_{false};
};

}  // namespace taliq::network
