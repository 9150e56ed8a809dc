#include "common/network/session.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <fstream>
#include <utility>

#include "common/base/hash/md5.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/system/folders.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/asio_socket_manager.h"
#include "common/network/asio_timer.h"
#include "common/network/curlion/connection_manager.h"
#include "common/network/network_state.h"
#include "platform/threads/threads.h"

namespace taliq::network {
namespace {

// libcurl's smallest upload buffer.
constexpr long kUploadBufferBytes = 16 * 1024;

// libcurl results retried at once.
bool IsRetried(std::int32_t code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

// Whether a failed transfer may have put the request before the server. A
// refused connection or a failed handshake never did; otherwise it may have
// once libcurl went past the connection set-up or wrote a byte. When libcurl
// cannot tell, the answer is yes.
bool MayHaveReachedServer(std::int32_t code, CURL* handle) {
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR) {
        return false;
    }
    long request_bytes = 0;
    curl_off_t body_bytes = 0;
    curl_off_t pretransfer_us = 0;
    if (handle == nullptr ||
        curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &body_bytes) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) != CURLE_OK) {
        return true;
    }
    return request_bytes > 0 || body_bytes > 0 || pretransfer_us > 0;
}

// libcurl results that mean the network is failing.
bool IsNetworkFailure(std::int32_t code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The MD5 of a file as 32 lower-case hex digits; "" when the file cannot be
// opened, so a missing bundle never passes, whatever digest is expected.
std::string FileMd5(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    return base::MD5(in).HexDigest();
}

// Sends the announcements through the channel's sender.
class ChannelObserver : public NetworkObserver {
public:
    explicit ChannelObserver(std::shared_ptr<base::InterprocessMessageSource> source)
        : source_(std::move(source)) {}
    void Send(std::int32_t message_id, std::int32_t parameter) override {
        source_->sender()->Send(message_id, parameter);
    }

private:
    std::shared_ptr<base::InterprocessMessageSource> source_;
};

// Kept in a network thread's loop: when the loop is shut down (its thread
// joined), every session still alive on it hears of it.
class LoopSessions : public boost::asio::execution_context::service {
public:
    using key_type = LoopSessions;
    static inline boost::asio::execution_context::id id;

    explicit LoopSessions(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    void Add(std::weak_ptr<Session> session) {
        std::lock_guard lock(mutex_);
        std::erase_if(sessions_, [](const std::weak_ptr<Session>& known) { return known.expired(); });
        sessions_.push_back(std::move(session));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Session>> sessions;
        {
            std::lock_guard lock(mutex_);
            sessions.swap(sessions_);
        }
        for (const std::weak_ptr<Session>& weak : sessions) {
            if (auto session = weak.lock()) {
                session->OnLoopReleased();
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
};

std::shared_ptr<NetworkObserver> ObserverOf(
    std::shared_ptr<base::InterprocessMessageSource> source) {
    return source ? std::make_shared<ChannelObserver>(std::move(source)) : nullptr;
}

}  // namespace

// The options a request sets anew on a reused connection. Not file-local: a
// connection holds them as a member.
namespace session_detail {

struct PerRequestOptions {
    std::int32_t connect_timeout_ms = 0;
    std::int32_t low_speed_time = 0;
    std::int32_t total_timeout_ms = 0;
    bool operator==(const PerRequestOptions&) const = default;
};

}  // namespace session_detail

using session_detail::PerRequestOptions;

// A connection with the request it runs. Kept with the connection when that
// waits for the next request, so a request costs no record of its own.
class Session::SessionConnection : public curlion::HttpConnection {
public:
    static SessionConnection& Of(curlion::Connection& connection) {
        return static_cast<SessionConnection&>(connection);
    }

    // Set while a request runs: the request, and the session, which its hooks
    // reach by a plain pointer.
    std::shared_ptr<RequestItem> item;
    std::shared_ptr<Session> session;
    // What a later request must share to run on this connection as it is
    // configured: copied once, so the requests themselves are let go on
    // their senders' threads.
    std::string url;
    std::size_t body_size = 0;
    Request::HeaderMap headers;
    // libcurl may start the request once per start (SetSentOnce).
    bool send_once = false;
    // The per-request options the handle has.
    PerRequestOptions options;
};

Session::Session(std::shared_ptr<base::Thread> network_thread,
                 std::shared_ptr<base::InterprocessMessageSource> observer)
    : Session(std::move(network_thread), ObserverOf(std::move(observer)), GetNetworkSettings()) {}

Session::Session(std::shared_ptr<base::Thread> network_thread,
                 std::shared_ptr<base::InterprocessMessageSource> observer,
                 const NetworkSettings& settings)
    : Session(std::move(network_thread), ObserverOf(std::move(observer)), settings) {}

Session::Session(std::shared_ptr<base::Thread> network_thread,
                 std::shared_ptr<NetworkObserver> observer)
    : Session(std::move(network_thread), std::move(observer), GetNetworkSettings()) {}

Session::Session(std::shared_ptr<base::Thread> network_thread,
                 std::shared_ptr<NetworkObserver> observer, const NetworkSettings& settings)
    : network_thread_(std::move(network_thread)), observer_(std::move(observer)) {
    io_ = network_thread_->GetIoService();
    auto timer = std::make_shared<AsioTimer>(*io_);
    socket_manager_ = std::make_shared<AsioSocketManager>(*io_);
    connection_manager_ =
        std::make_shared<curlion::ConnectionManager>(socket_manager_, socket_manager_, timer);
    // Runs only when a finished request asked for it, and its connection's
    // record holds this session until then: the plain pointer stays valid.
    connection_manager_->SetCallEndHandler([this] { OnDriverCallEnd(); });
    for (const std::string& entry : settings.connect_to) {
        if (curl_slist* next = curl_slist_append(connect_to_, entry.c_str())) {
            connect_to_ = next;
        }
    }
    CheckCaFile(settings);
}

namespace {

// What the network thread touches of a session: the driver, its sockets and
// timer, and the handles. Released in this order.
struct NetworkSide {
    std::vector<Session::Idle> idle;
    std::vector<Session::Retired> retired;
    curlion::RecyclingMap<std::uint64_t, std::shared_ptr<curlion::HttpConnection>>
        requests_in_flight;
    // Closes libcurl's sockets through the socket manager, so it goes first.
    std::shared_ptr<curlion::ConnectionManager> connection_manager;
    std::shared_ptr<AsioSocketManager> socket_manager;
    // Read by the handles until they are gone.
    curl_slist* connect_to = nullptr;

    ~NetworkSide() {
        idle.clear();
        retired.clear();
        requests_in_flight.clear();
        connection_manager.reset();
        socket_manager.reset();
        if (connect_to != nullptr) {
            curl_slist_free_all(connect_to);
        }
    }
};

}  // namespace

Session::~Session() {
    auto side = std::make_shared<NetworkSide>();
    side->idle = std::move(idle_);
    side->retired = std::move(retired_);
    side->requests_in_flight = std::move(requests_in_flight_);
    side->connection_manager = std::move(connection_manager_);
    side->socket_manager = std::move(socket_manager_);
    side->connect_to = std::exchange(connect_to_, nullptr);
    if (!io_ || loop_released_.load() || network_thread_->id() == platform::CurrentThreadId()) {
        // No handler of the loop runs any more, or this is its thread.
        return;
    }
    // The last owner may be any thread, while the timer's and the sockets'
    // handlers run on the network thread: the driver goes there. A loop that
    // has ended destroys the task, and the driver with it, once it is no
    // longer run.
    boost::asio::post(*io_, [side = std::move(side)]() mutable { side.reset(); });
}

void Session::CheckCaFile(const NetworkSettings& settings) {
    std::filesystem::path file =
        settings.ca_file.empty() ? base::GetModuleDir() / kCaBundleName : settings.ca_file;
    std::string expected =
        settings.expected_ca_md5.empty() ? ShippedCaBundleMd5() : settings.expected_ca_md5;
    std::string digest = FileMd5(file);
    if (!digest.empty() && digest == base::ToLower(expected)) {
        ca_file_path_ = file.string();
    } else {
        base::LogRecord() << "Certificate file md5 incorrect.";
        ca_file_path_.clear();
    }
}

std::uint64_t Session::Send(const std::shared_ptr<Request>& request,
                            CompletionCallback completion) {
    return SendWithDataCallback(request, DataCallback(), std::move(completion));
}

std::uint64_t Session::SendWithDataCallback(const std::shared_ptr<Request>& request,
                                            DataCallback data, CompletionCallback completion) {
    auto item = std::make_shared<RequestItem>();
    item->id = ++last_request_id_;
    if (loop_released_.load()) {
        return item->id;  // the network thread is gone: nothing would answer
    }
    if (io_ && !watching_loop_.exchange(true)) {
        boost::asio::use_service<LoopSessions>(*io_).Add(weak_from_this());
    }
    item->request = request;
    item->data_callback = std::move(data);
    item->completion_callback = std::move(completion);
    item->calling_thread = base::ThreadManager::Instance()->GetCurrentThread();
    if (!item->calling_thread) {
        // No thread manager is running: answer on the network thread rather
        // than never.
        item->calling_thread = network_thread_;
    }
    std::uint64_t id = item->id;
    // One task per batch: requests sent while the network thread has not yet
    // picked up the last batch join it instead of waking the thread again.
    bool first;
    {
        std::lock_guard lock(inbox_mutex_);
        first = inbox_.empty();
        inbox_.push_back(std::move(item));
    }
    if (first) {
        network_thread_->Post([self = shared_from_this()] { self->StartQueued(); });
    }
    return id;
}

void Session::OnLoopReleased() {
    loop_released_.store(true);
    std::vector<std::shared_ptr<RequestItem>> waiting;
    {
        std::lock_guard lock(inbox_mutex_);
        waiting.swap(inbox_);
    }
    waiting.clear();
    // The network thread is joined: what it alone touched is this thread's now.
    starting_.clear();
    outbox_.clear();
    // Their hooks hold the requests' items and this session.
    auto unhook = [](const std::shared_ptr<curlion::HttpConnection>& connection) {
        if (connection) {
            connection->SetFinishedHandler(nullptr);
            connection->SetWriteHandler(nullptr);
            SessionConnection& record = SessionConnection::Of(*connection);
            record.item.reset();
            record.session.reset();
        }
    };
    for (const auto& [id, connection] : requests_in_flight_) {
        unhook(connection);
    }
    for (const Retired& retired : retired_) {
        unhook(retired.connection);
    }
}

void Session::StartQueued() {
    {
        std::lock_guard lock(inbox_mutex_);
        starting_.swap(inbox_);
    }
    connection_manager_->BeginBatch();
    for (const std::shared_ptr<RequestItem>& item : starting_) {
        StartRequest(item);
    }
    starting_.clear();
    connection_manager_->EndBatch();
}

void Session::PostToCaller(Delivery delivery) {
    const std::shared_ptr<base::Thread>& thread = delivery.item->calling_thread;
    CallerBatch* batch = nullptr;
    for (CallerBatch& known : outbox_) {
        if (known.thread == thread) {
            batch = &known;
            break;
        }
    }
    if (batch == nullptr) {
        batch = &outbox_.emplace_back(CallerBatch{thread, {}});
        // A round's answers mostly go to one thread: room for the last
        // round's number of them spares the regrowth.
        batch->deliveries.reserve(std::min(last_batch_size_, kMaxReservedBatch));
    }
    bool last_answer = batch->deliveries.emplace_back(std::move(delivery)).completion &&
                       requests_in_flight_.empty();
    if (flush_ != Flush::kNone) {
        return;
    }
    if (last_answer) {
        // Nothing else can answer before a new request starts: handed over as
        // the driver's call ends rather than after another poll.
        flush_ = Flush::kAtCallEnd;
        connection_manager_->RunAtCallEnd();
        return;
    }
    flush_ = Flush::kDeferred;
    // Deferred: it runs once the readiness already reported to the network
    // thread has been handled, so that every answer of that round reaches its
    // thread in one task. It also keeps the session alive until the
    // connection manager has left the call that finished the transfer.
    boost::asio::defer(*io_, [self = shared_from_this()] { self->FlushOutbox(); });
}

void Session::OnDriverCallEnd() {
    if (flush_ != Flush::kAtCallEnd) {
        return;
    }
    // The flush may let go of the last reference to this session: it goes as
    // this call returns, when the driver has left libcurl and touches nothing
    // of its own any more.
    std::shared_ptr<Session> self = shared_from_this();
    FlushOutbox();
}

void Session::Deliver(std::vector<Delivery>& deliveries) {
    for (Delivery& delivery : deliveries) {
        RequestItem& item = *delivery.item;
        if (!delivery.completion) {
            item.data_callback(delivery.piece);
            continue;
        }
        item.completion_callback(std::shared_ptr<Response>(delivery.item, &item.response));
        // The answer may outlive the call and holds the item: the callbacks,
        // and what they hold, go now.
        item.completion_callback = nullptr;
        item.data_callback = nullptr;
    }
}

void Session::FlushOutbox() {
    flush_ = Flush::kNone;
    for (Retired& retired : retired_) {
        SessionConnection& record = SessionConnection::Of(*retired.connection);
        // Its hooks reach this session and the record holds it. The item goes
        // before the answers are handed over, so that the request is let go
        // on its sender's thread.
        retired.connection->SetFinishedHandler(nullptr);
        retired.connection->SetWriteHandler(nullptr);
        record.item.reset();
        record.session.reset();  // the task that runs this one holds it too
        if (retired.reusable && idle_.size() < kMaxIdleConnections) {
            idle_.push_back(Idle{std::move(retired.connection), true});
        }
    }
    retired_.clear();
    // Posting runs nothing here, so the outbox is walked in place and keeps
    // its room for the next round.
    for (CallerBatch& batch : outbox_) {
        last_batch_size_ = batch.deliveries.size();
        batch.thread->Post(
            [deliveries = std::move(batch.deliveries)]() mutable { Deliver(deliveries); });
    }
    outbox_.clear();
}

bool Session::IsReusable(const Request& request) {
    return !request.use_proxy && !request.retry_with_refreshed_proxy &&
           request.upload_file.empty() && request.body.size() <= kMaxReusedBody;
}

std::shared_ptr<curlion::HttpConnection> Session::TakeIdle(const Request& request) {
    if (!IsReusable(request)) {
        return nullptr;
    }
    // The latest first: its connection to the server is the likeliest to be
    // alive in libcurl's cache.
    for (std::size_t i = idle_.size(); i-- > 0;) {
        const SessionConnection& shape = SessionConnection::Of(*idle_[i].connection);
        // The header list holds the body's length, so the length must match.
        if (shape.body_size == request.body.size() && shape.send_once == request.send_once &&
            shape.url == request.url && shape.headers == request.headers) {
            std::shared_ptr<curlion::HttpConnection> connection = std::move(idle_[i].connection);
            idle_[i] = std::move(idle_.back());
            idle_.pop_back();
            return connection;
        }
    }
    return nullptr;
}

void Session::StartRequest(const std::shared_ptr<RequestItem>& item) {
    const Request& request = *item->request;
    // A finished connection made for a request of the same shape (URL, header
    // lines, body length; no proxy, no form) keeps every option but the body
    // and the per-request ones below.
    std::shared_ptr<curlion::HttpConnection> connection = TakeIdle(request);
    bool fresh = !connection;
    CURL* handle = nullptr;
    if (!fresh) {
        reused_connections_.fetch_add(1, std::memory_order_relaxed);
        handle = connection->GetCurlHandle();
        if (!request.body.empty()) {
            // The length is the shape's; the bytes usually land where the last
            // ones were, which the handle then points at already.
            const char* before = connection->GetRequestBody().data();
            connection->SetRequestBody(request.body);
            if (connection->GetRequestBody().data() != before) {
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, connection->GetRequestBody().data());
            }
        }
    } else {
        auto made = std::make_shared<SessionConnection>();
        if (IsReusable(request)) {
            made->url = request.url;
            made->body_size = request.body.size();
            made->headers = request.headers;
            made->send_once = request.send_once;
        }
        connection = std::move(made);
        handle = connection->GetCurlHandle();
    }
    if (fresh && handle != nullptr) {
        connection->SetUrl(request.url);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_CAINFO,
                         ca_file_path_.empty() ? nullptr : ca_file_path_.c_str());
        if (connect_to_ != nullptr) {
            curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_);
        }

        bool has_form = !request.upload_file.empty();
        bool has_body = !request.body.empty() && !has_form;
        // A body's one Content-Length is written here, in the header map's
        // order, with the body's real size; libcurl adds none of its own then
        // (and writes its own for a form). An empty Expect makes libcurl send
        // the body at once instead of waiting for "100 Continue"; the line sits
        // where the map would sort it and never reaches the wire.
        bool has_payload = has_form || has_body;
        bool expect_added = !has_payload;
        bool length_written = false;
        curl_slist* lines = nullptr;
        std::string line;
        auto add_line = [&lines](const std::string& text) {
            curl_slist* next = curl_slist_append(lines, text.c_str());
            if (next == nullptr) {
                return false;
            }
            lines = next;
            return true;
        };
        bool complete = true;
        for (const auto& [name, value] : request.headers) {
            bool is_length = EqualsIgnoringCase(name, "Content-Length");
            if ((has_payload && EqualsIgnoringCase(name, "Expect")) ||
                (has_form && is_length) || (has_body && is_length && length_written)) {
                continue;
            }
            if (!expect_added && name > "Expect") {
                expect_added = true;
                complete = add_line("Expect: ");
            }
            if (has_body && is_length) {
                length_written = true;
                line.assign(name).append(": ").append(std::to_string(request.body.size()));
            } else if (value.empty()) {
                // libcurl drops "Name: " but sends "Name;" as the empty header.
                line.assign(name).append(";");
            } else {
                line.assign(name).append(": ").append(value);
            }
            if (!complete || !add_line(line)) {
                complete = false;
                break;
            }
        }
        if (complete && !expect_added) {
            add_line("Expect: ");
        }
        connection->SetRequestHeaderList(lines);

        std::string host, user_name, password;
        std::int32_t port = 0;
        if (request.use_proxy &&
            base::ProxyConfig::Instance()->Get(host, port, user_name, password)) {
            connection->SetProxy(curlion::HttpConnection::kHttpProxy, host, port, user_name,
                                 password);
        } else {
            connection->SetProxy(curlion::HttpConnection::kNoProxy, "", 0, "", "");
        }

        if (has_body) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            connection->SetRequestBody(request.body);
            // Handed over in place rather than through the read callback:
            // libcurl then sends a small body in the same segment as the head
            // instead of a second send, and needs no upload buffer. The
            // connection keeps the bytes unchanged for all its attempts.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, connection->GetRequestBody().data());
            if (request.send_once) {
                // Over TLS libcurl copies the request into its upload buffer
                // before it sends it (a partial write must be retried from the
                // same address), and allocates that buffer for each transfer
                // and frees it at its end: 64 KiB by default, a size whose
                // every free makes the allocator hand memory back to the
                // system (madvise and the page faults to fill it again) on the
                // network thread. A TLS record holds 16 KiB, so a larger
                // buffer saves nothing on the wire.
                curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
            }
        }
        if (has_form) {
            auto form = std::make_shared<curlion::HttpForm>(handle);
            form->AddFile("file", request.upload_file);
            connection->SetForm(form);
        }
        // libcurl sends a request again by itself when a kept-alive
        // connection closes without an answer: a send-once request fails
        // instead (its second start is refused before a byte of it goes out),
        // and may ride on kept-alive connections like any other.
        connection->SetSentOnce(request.send_once);
    }
    SessionConnection& record = SessionConnection::Of(*connection);
    PerRequestOptions wanted{request.connect_timeout_ms, request.low_speed_time,
                             request.total_timeout_ms};
    if (handle != nullptr && (fresh || wanted != record.options)) {
        record.options = wanted;
        // Per request, also on a reused connection (unless it has them
        // already): 0 is libcurl's "none".
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout_ms));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_time != 0 ? 1L : 0L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms));
    }

    connection->SetResponseBodyLimit(SIZE_MAX);
    if (!item->data_callback && request.max_response_bytes != 0) {
        connection->SetResponseBodyLimit(static_cast<std::size_t>(
            std::min<std::uint64_t>(request.max_response_bytes, SIZE_MAX)));
    }
    record.item = item;
    record.session = shared_from_this();
    // The hooks hold nothing but this session's address, which the record
    // keeps alive while the request runs: they fit in the function objects
    // without an allocation.
    connection->SetWriteHandler(nullptr);
    if (item->data_callback) {
        connection->SetWriteHandler([this](const std::shared_ptr<curlion::Connection>& running,
                                           const char* data, std::size_t size) {
            return OnData(SessionConnection::Of(*running).item, data, size);
        });
    }
    connection->SetFinishedHandler([this](const std::shared_ptr<curlion::Connection>& finished) {
        // A copy: finishing lets go of the record's.
        std::shared_ptr<RequestItem> item = SessionConnection::Of(*finished).item;
        OnRequestFinished(item, std::static_pointer_cast<curlion::HttpConnection>(finished));
    });
    // In the map before the start: a start that libcurl refuses finishes at once.
    requests_in_flight_.Insert(item->id, connection);
    connection_manager_->StartConnection(connection);
}

bool Session::OnData(const std::shared_ptr<RequestItem>& item, const char* data, std::size_t size) {
    item->data_delivered = true;
    PostToCaller(Delivery{item, std::string(data, size), false});
    return true;
}

void Session::OnRequestFinished(const std::shared_ptr<RequestItem>& item,
                                const std::shared_ptr<curlion::HttpConnection>& connection) {
    Request& request = *item->request;
    std::int32_t result = connection->GetResult();
    if (request.send_once && result == CURLE_ABORTED_BY_CALLBACK) {
        // libcurl found its kept-alive connection closed without an answer
        // and was kept from sending the request again: to the caller, the
        // server answered nothing.
        result = CURLE_GOT_NOTHING;
    }
    if (connection->ResponseBodyTooLarge()) {
        // Not a transport failure: the same answer would come again.
        result = kResponseBodyTooLarge;
    }
    if (IsRetried(result) && request.retry_count < kMaxRetries && !item->data_delivered &&
        !(request.send_once && MayHaveReachedServer(result, connection->GetCurlHandle()))) {
        ++request.retry_count;
        std::string host, user_name, password;
        std::int32_t port = 0;
        if (request.retry_with_refreshed_proxy &&
            base::ProxyConfig::Instance()->Get(host, port, user_name, password)) {
            base::LogRecord() << "[Session] Retry Set Proxy";
            connection->SetProxy(curlion::HttpConnection::kHttpProxy, host, port, user_name,
                                 password);
        }
        connection_manager_->StartConnection(connection);
        return;
    }

    Response* response = &item->response;
    response->curl_code = result;
    CURL* handle = connection->GetCurlHandle();
    long value = 0;
    if (handle != nullptr &&
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &value) == CURLE_OK) {
        response->http_status = static_cast<std::int32_t>(value);
    }
    value = 0;
    if (handle != nullptr &&
        curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
        response->ssl_verify_result = static_cast<std::int32_t>(value);
    }
    // No retry follows: the connection's answer is not needed any more. A body
    // cut at its bound is no answer.
    if (result != kResponseBodyTooLarge) {
        response->body = connection->TakeResponseBody();
    }
    response->headers = connection->TakeResponseHeaders();

    NetworkState::Instance()->SetPortState(kRecordedPort, IsNetworkFailure(result));
    if (observer_) {
        Announce();
    }

    // Out of the map first: the hand-over goes sooner when nothing else is in
    // flight. The retired connection's record holds the session until the
    // answers are handed over: this may be its last other reference, and it
    // must not go while the connection manager is still inside its own call.
    requests_in_flight_.Erase(item->id);
    // Given up once the answer is on its way: the handle's reset is then no
    // part of the caller's wait.
    retired_.push_back(Retired{connection, IsReusable(request)});
    PostToCaller(Delivery{item, std::string(), true});
}

void Session::Announce() {
    const auto change = NetworkState::Instance()->TakeConnectedChange();
    if (!change) {
        return;
    }
    if (*change) {
        base::LogRecord() << "[Session] post network success message";
        observer_->Send(kNetworkSuccessMessage, 0);
    } else {
        base::LogRecord() << "[Session] post network error message";
        observer_->Send(kNetworkErrorMessage, 0);
    }
}

}  // namespace taliq::network
