/*
 * Runs an in-process HTTP/1.1 server for tests, with a plain listener, a TLS listener and an
 * optional forward proxy, all as coroutines on one io_context driven by one thread. An accepted
 * connection becomes a coroutine that reads a request, turns it into a RecordedRequest, logs it in
 * the Router, asks the Router for an Answer and carries that out before reading the next. The
 * Router is shared between the I/O thread and the test's threads, so it locks its own state;
 * connections, acceptors and the refusing flag are touched only on the I/O thread while it runs.
 * Ports are bound before that thread starts, and Stop ends the loop and joins the thread before
 * the acceptors are released. The last two functions are standalone helpers for checking digests
 * and multipart bodies.
 */
#include "peers/taliq/http_peer.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <set>

namespace taliq::peer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// 256 * 1024 * 1024 = 268435456 bytes. Beast's own default limits are far lower (1 MB for a
// request, 8 MB for a response), so each parser here has to raise its limit before reading. A
// larger body makes the read fail, which ends the connection without an answer.
constexpr std::size_t kBodyLimit = 256u * 1024 * 1024;

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string Base64(const std::string& text) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL
    // that needs room too. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    // The returned length leaves out the NUL, so five input bytes end as 8 characters and empty
    // input as an empty string.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

template <typename Fields>
HeaderList ToHeaderList(const Fields& fields) {
    HeaderList headers;
    for (const auto& field : fields) {
        // A repeated header becomes one entry per occurrence instead of a joined value;
        // HeaderCount depends on that.
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return headers;
}

RecordedRequest ToRecord(const http::request<http::string_body>& request, bool tls,
                         std::uint16_t port) {
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    std::string target = record.target;
    auto scheme = target.find("://");
    if (scheme != std::string::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // "/a?x=1" splits into path "/a" and query "x=1". Without a question mark the position is npos
    // and substr keeps the whole target as the path. Router looks up by this path alone, so a
    // query never affects which answer is chosen.
    auto question = target.find('?');
    record.path = target.substr(0, question);
    record.query = question == std::string::npos ? "" : target.substr(question + 1);
    record.headers = ToHeaderList(request);
    record.body = request.body();
    record.tls = tls;
    record.local_port = port;
    return record;
}

// Where a TLS connection keeps the list the ALPN callback fills (Asio uses
// the SSL object's app data itself).
int AlpnIndex() {
    // Each SSL_get_ex_new_index call reserves a new slot, so the static keeps one index for the
    // whole process. ServeTls and RecordAlpn must use the same one to find each other's data.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Records the protocols a client offers and selects none, so the exchange
// goes on as HTTP/1.1.
int RecordAlpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in,
               unsigned int length, void*) {
    // Null once ServeTls has cleared the slot after the handshake; nothing is recorded then.
    auto* offered = static_cast<std::vector<std::string>*>(SSL_get_ex_data(ssl, AlpnIndex()));
    for (unsigned int i = 0; offered != nullptr && i < length;) {
        // The list is a run of names, each after a length byte. For 2 "h2" 8 "http/1.1" the length
        // is 12: i = 0 yields "h2", i = 3 yields "http/1.1" since 3 + 1 + 8 is not above 12, and i
        // = 12 ends the loop. An entry reaching past the end stops the parse and keeps the names
        // read before it.
        unsigned int size = in[i];
        if (i + 1 + size > length) {
            break;
        }
        offered->emplace_back(reinterpret_cast<const char*>(in) + i + 1, size);
        i += 1 + size;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// Built by hand instead of with Beast's serializer, so that raw header lines go out unchanged and
// Content-Length can announce more than is sent. The length and, if needed, "Connection: close"
// are added after the answer's own headers.
std::string ResponseHead(const Answer& answer, std::size_t content_length, bool keep_alive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
    for (const auto& [name, value] : answer.headers) {
        head += name + ": " + value + "\r\n";
    }
    for (const std::string& line : answer.raw_header_lines) {
        head += line + "\r\n";
    }
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    if (!keep_alive) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    return head;
}

awaitable<void> WaitForever() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Nothing cancels this timer, so the wait ends only when the coroutine is destroyed along with
    // the loop. Until then the caller's frame, and the socket it owns, stay alive.
    timer.expires_at(asio::steady_timer::time_point::max());
    ErrorCode error;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (SameText(key, name)) {
            return value;
        }
    }
    return "";
}

// Lets a test tell a header sent twice from one sent once, and a missing header (0) from one with
// an empty value, which Header cannot do.
std::size_t RecordedRequest::HeaderCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& header : headers) {
        count += SameText(header.first, name) ? 1 : 0;
    }
    return count;
}

// Status and action keep their defaults, 200 and kRespond.
Answer Answer::Ok(std::string body, HeaderList headers) {
    Answer answer;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

Answer Answer::Status(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// Serve still records the request before it parks the connection, so a test can wait for the
// request to arrive.
Answer Answer::Hold() {
    Answer answer;
    answer.action = Action::kHold;
    return answer;
}

// A gate set on the result is honoured before the connection ends; a delay is not, because Serve
// handles kClose first.
Answer Answer::Close() {
    Answer answer;
    answer.action = Action::kClose;
    return answer;
}

void Router::SetHandler(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier handler for the path. Paths match exactly, with no prefixes or
    // patterns.
    handlers_[path] = std::move(handler);
}

// Answers for one path are used in the order they were queued, one per request.
void Router::Enqueue(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    queued_[path].push_back(std::move(answer));
}

// Called on the I/O thread by Serve. The handler is copied under the lock but runs after it is
// released, so it may call back into the Router (the mutex is not recursive) and survives being
// replaced meanwhile. It should not block, since every connection shares that thread.
Answer Router::Route(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto queued = queued_.find(request.path);
        // The deque stays in the map after its last answer is taken, so finding the path does not
        // mean something is queued.
        if (queued != queued_.end() && !queued->second.empty()) {
            Answer answer = std::move(queued->second.front());
            queued->second.pop_front();
            return answer;
        }
        auto found = handlers_.find(request.path);
        if (found != handlers_.end()) {
            handler = found->second;
        }
    }
    // An empty std::function set for a path counts as no handler and gives 404 as well.
    return handler ? handler(request) : Answer::Status(404);
}

// Appends under the lock and notifies after releasing it, so a thread woken in WaitForRequests can
// take the mutex at once.
void Router::Record(const RecordedRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

// Returns a copy, so the caller can go through it while the I/O thread keeps recording.
std::vector<RecordedRequest> Router::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> Router::RequestsFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> found;
    for (const auto& request : requests_) {
        if (request.path == path) {
            found.push_back(request);
        }
    }
    return found;
}

// Also restarts the count that WaitForRequests compares with. Queued answers and handlers stay.
void Router::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool Router::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts everything in the log, not only what arrives during the call: with two requests
    // recorded, waiting for three needs one more, and waiting for two returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// State behind TaliqPeer, kept out of the header so that Boost stays out of it too. The
// constructor fills it before the thread starts; after that the I/O thread owns all but the few
// parts that lock for themselves or that Stop uses.
struct TaliqPeer::Impl {
    // Open connections, closed when the peer starts refusing. Declared before
    // the loop: the connections' coroutines are destroyed with it and leave here.
    std::set<Tcp::socket*> connections;
    asio::io_context io;
    // The loop runs until Stop, also while nothing listens (refusing).
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Set only when HTTPS is on. ServeTls dereferences it unchecked, which holds because only the
    // HTTPS acceptor is started with kind 1.
    std::optional<asio::ssl::context> tls;
    std::shared_ptr<Router> router;
    PeerOptions options;
    std::shared_ptr<Tcp::acceptor> http_acceptor;
    std::shared_ptr<Tcp::acceptor> https_acceptor;
    std::shared_ptr<Tcp::acceptor> proxy_acceptor;
    // Guards proxied, which the I/O thread appends to and ProxiedRequests reads from other
    // threads.
    mutable std::mutex proxied_mutex;
    std::vector<ProxiedRequest> proxied;
    std::thread thread;
    bool stopped = false;
    // While refusing, the acceptors are bound and not listening.
    bool refusing = false;

    // Port 0 lets the system choose; callers read the result back through local_endpoint.
    std::shared_ptr<Tcp::acceptor> Listen(std::uint16_t port) {
        auto acceptor = Hold(port);
        acceptor->listen();
        return acceptor;
    }

    // Bound to the port without listening: a connection to it is refused,
    // and no other socket of the machine (an outgoing connection's local
    // port) can take the port meanwhile.
    std::shared_ptr<Tcp::acceptor> Hold(std::uint16_t port) {
        auto acceptor = std::make_shared<Tcp::acceptor>(io);
        Tcp::endpoint endpoint(asio::ip::make_address(options.address), port);
        acceptor->open(endpoint.protocol());
        // Has to come before bind. On POSIX systems it lets Refuse bind the port again while
        // connections just closed on it linger in TIME_WAIT.
        acceptor->set_option(Tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        return acceptor;
    }

    // Closes the listening acceptor and holds its port at once.
    void Refuse(std::shared_ptr<Tcp::acceptor>& acceptor) {
        if (!acceptor) {
            return;
        }
        // Read before closing, because a closed acceptor has no local endpoint to ask.
        const std::uint16_t port = acceptor->local_endpoint().port();
        ErrorCode ignored;
        acceptor->close(ignored);
        // Replaces only this pointer. The running AcceptLoop holds its own reference to the closed
        // acceptor, sees its pending accept aborted and ends.
        acceptor = Hold(port);
    }

    void Resume(std::shared_ptr<Tcp::acceptor>& acceptor, int kind) {
        if (!acceptor) {
            return;
        }
        // The acceptor is still bound from Hold, so the port is unchanged. The earlier accept loop
        // ended with its closed acceptor, so a new one is needed.
        acceptor->listen();
        StartAccepting(acceptor, kind);
    }

    void StartAccepting(std::shared_ptr<Tcp::acceptor> acceptor, int kind) {
        // The loop takes shared ownership, so the acceptor outlives the member pointer being reset
        // or replaced while an accept is pending.
        asio::co_spawn(io, AcceptLoop(std::move(acceptor), kind), asio::detached);
    }

    // kind: 0 plain, 1 TLS, 2 forward proxy.
    awaitable<void> AcceptLoop(std::shared_ptr<Tcp::acceptor> acceptor, int kind) {
        for (;;) {
            ErrorCode error;
            Tcp::socket socket =
                co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error));
            if (error) {
                // A closed acceptor or a cancelled accept ends the loop. Other errors, such as a
                // client that gave up early, concern one connection, and accepting goes on.
                if (!acceptor->is_open() || error == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            socket.set_option(Tcp::no_delay(true), error);
            if (kind == 0) {
                // Each connection gets its own coroutine, so a held or delayed one does not keep
                // others from being accepted or served.
                asio::co_spawn(io, ServePlain(std::move(socket)), asio::detached);
            } else if (kind == 1) {
                asio::co_spawn(io, ServeTls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, ServeProxy(std::move(socket)), asio::detached);
            }
        }
    }

    // Registers a connection for the life of its coroutine.
    struct Registration {
        Registration(Impl* impl, Tcp::socket* socket) : impl(impl), socket(socket) {
            impl->connections.insert(socket);
        }
        ~Registration() { impl->connections.erase(socket); }
        Impl* impl;
        Tcp::socket* socket;
    };

    awaitable<void> ServePlain(Tcp::socket socket) {
        ErrorCode error;
        // With an error code given, a failed lookup yields a default endpoint, and the recorded
        // port is 0 instead of an exception being thrown.
        std::uint16_t port = socket.local_endpoint(error).port();
        std::uint16_t client_port = socket.remote_endpoint(error).port();
        Registration registration(this, &socket);
        co_await Serve(socket, false, port, client_port, {}, false);
    }

    awaitable<void> ServeTls(Tcp::socket socket) {
        ErrorCode error;
        // Both ports are read before the socket is moved into the TLS stream.
        std::uint16_t port = socket.local_endpoint(error).port();
        std::uint16_t client_port = socket.remote_endpoint(error).port();
        asio::ssl::stream<Tcp::socket> stream(std::move(socket), *tls);
        std::vector<std::string> offered;
        // The list must be attached before the handshake, during which the ALPN callback runs, and
        // must live as long as the slot points to it.
        SSL_set_ex_data(stream.native_handle(), AlpnIndex(), &offered);
        // Registers the socket inside the stream, as the parameter has been moved from.
        // Registering before the handshake lets SetRefusing close a connection still in it.
        Registration registration(this, &stream.next_layer());
        ErrorCode handshake_error;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, handshake_error));
        if (handshake_error) {
            co_return;
        }
        SSL_set_ex_data(stream.native_handle(), AlpnIndex(), nullptr);
        // Known only after the handshake. Like the ALPN list, it is then copied into every record
        // of this connection.
        bool resumed = SSL_session_reused(stream.native_handle()) == 1;
        co_await Serve(stream, true, port, client_port, offered, resumed);
    }

    // One request loop for both a bare socket and a TLS stream. It returns on a read or write
    // error, a close, a stall or the end of keep-alive, and the connection ends when the calling
    // coroutine drops its socket.
    template <typename Stream>
    awaitable<void> Serve(Stream& stream, bool tls_stream, std::uint16_t port,
                          std::uint16_t client_port, std::vector<std::string> alpn,
                          bool tls_resumed) {
        // Lives across requests, because a read may already take in the first bytes of the next
        // one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each round needs a new one, with the limit set
            // again.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            ErrorCode error;
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            http::request<http::string_body> request = parser.release();
            RecordedRequest record = ToRecord(request, tls_stream, port);
            record.alpn_offered = alpn;
            record.client_port = client_port;
            record.tls_resumed = tls_resumed;
            // Recorded before routing, so a request shows in the log even if its answer is held,
            // delayed or never sent, and a handler finds its own request there.
            router->Record(record);
            Answer answer = router->Route(record);
            if (answer.action == Answer::Action::kClose) {
                if (answer.gate) {
                    co_await WaitForGate(*answer.gate);
                }
                co_return;
            }
            if (answer.action == Answer::Action::kHold) {
                co_await WaitForever();
                co_return;
            }
            if (answer.delay.count() > 0) {
                // Only this connection waits; the I/O thread goes on serving the others.
                asio::steady_timer timer(io, answer.delay);
                co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
            }
            if (answer.gate) {
                co_await WaitForGate(*answer.gate);
            }
            // The connection is reused only if the client allows it and the answer does not end
            // it.
            bool keep_alive = request.keep_alive() && !answer.close_after;
            std::string text = ResponseHead(answer, answer.body.size(), keep_alive);
            // The head already announces the full size. With a 10-byte body and a stall at 4, the
            // client sees Content-Length: 10 and gets 4 bytes. A stall at or past the size sends
            // the whole body, and the connection is still held.
            if (answer.stall_after_body_bytes) {
                text += answer.body.substr(0, *answer.stall_after_body_bytes);
            } else {
                text += answer.body;
            }
            co_await asio::async_write(stream, asio::buffer(text),
                                       asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            if (answer.stall_after_body_bytes) {
                co_await WaitForever();
                co_return;
            }
            if (!keep_alive) {
                co_return;
            }
        }
    }

    // Until the gate opens. The wake-up reaches the timer only while this
    // frame lives; both run on the I/O thread.
    awaitable<void> WaitForGate(AnswerGate& gate) {
        asio::steady_timer timer(io, asio::steady_timer::time_point::max());
        // Declared after the timer, so it is destroyed first. Once the frame is gone, the weak
        // pointer no longer locks and the raw timer pointer is not touched.
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> weak = alive;
        asio::steady_timer* held = &timer;
        std::uint64_t token = gate.Enter([this, weak, held] {
            // Posting moves the cancel to the I/O thread. It also cannot run before this coroutine
            // suspends in async_wait, where an earlier cancel would find no wait to end and be
            // lost.
            asio::post(io, [weak, held] {
                if (weak.lock()) {
                    held->cancel();
                }
            });
        });
        // Token 0 means there is nothing to wait for, so the coroutine goes on at once and does
        // not call Leave.
        if (token == 0) {
            co_return;
        }
        // A destructor makes Leave run both when the wait ends and when the frame is destroyed
        // while still waiting, as happens when the loop goes away.
        struct Leaving {
            AnswerGate& gate;
            std::uint64_t token;
            ~Leaving() { gate.Leave(token); }
        } leaving{gate, token};
        ErrorCode error;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
    }

    // Plain HTTP forward proxy for absolute-form requests to loopback targets.
    awaitable<void> ServeProxy(Tcp::socket client) {
        boost::beast::flat_buffer buffer;
        std::optional<Tcp::socket> upstream;
        boost::beast::flat_buffer upstream_buffer;
        // Stays empty when neither a user name nor a password is set; every request then counts as
        // authorized. "Basic " plus the encoded "name:password" is compared as a whole string.
        std::string expected;
        if (!options.proxy_user_name.empty() || !options.proxy_password.empty()) {
            expected = "Basic " + Base64(options.proxy_user_name + ":" + options.proxy_password);
        }
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            ErrorCode error;
            co_await http::async_read(client, buffer, parser,
                                      asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            http::request<http::string_body> request = parser.release();
            ProxiedRequest proxied_request;
            proxied_request.method = std::string(request.method_string());
            proxied_request.target = std::string(request.target());
            proxied_request.proxy_authorization =
                std::string(request[http::field::proxy_authorization]);
            proxied_request.authorized =
                expected.empty() || proxied_request.proxy_authorization == expected;
            {
                // Logged before any refusal, so rejected requests appear too, with authorized
                // false.
                std::lock_guard lock(proxied_mutex);
                proxied.push_back(proxied_request);
            }

            // A new response has status 200, and that value serves below as the mark that nothing
            // was refused.
            http::response<http::string_body> refusal;
            refusal.version(11);
            refusal.keep_alive(false);
            if (!proxied_request.authorized) {
                refusal.result(http::status::proxy_authentication_required);
                refusal.set(http::field::proxy_authenticate, "Basic realm=\"peer\"");
            }
            // Only "http://127.0.0.1:port/..." or "http://localhost:port/...".
            std::string target = proxied_request.target;
            std::string host;
            std::uint16_t port = 0;
            std::string path;
            const std::string scheme = "http://";
            if (target.compare(0, scheme.size(), scheme) == 0) {
                auto slash = target.find('/', scheme.size());
                std::string authority = target.substr(scheme.size(), slash - scheme.size());
                path = slash == std::string::npos ? "/" : target.substr(slash);
                auto colon = authority.rfind(':');
                host = authority.substr(0, colon);
                if (colon != std::string::npos) {
                    port = static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1));
                }
            }
            // A target without the scheme or a port leaves port at 0 and is refused with 403.
            // Checking authorized first keeps a 407 from being overwritten.
            if (proxied_request.authorized &&
                (port == 0 || (host != "127.0.0.1" && host != "localhost"))) {
                refusal.result(http::status::forbidden);
            }
            if (refusal.result() != http::status::ok) {
                refusal.prepare_payload();
                co_await http::async_write(client, refusal,
                                           asio::redirect_error(use_awaitable, error));
                co_return;
            }

            if (!upstream) {
                upstream.emplace(io);
                co_await upstream->async_connect(
                    Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                    asio::redirect_error(use_awaitable, error));
                if (error) {
                    co_return;
                }
            }
            // The target server expects origin form, and headers meant for the proxy, the
            // credentials among them, must not reach it.
            request.target(path);
            request.erase(http::field::proxy_authorization);
            request.erase("Proxy-Connection");
            co_await http::async_write(*upstream, request,
                                       asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            http::response_parser<http::string_body> response_parser;
            response_parser.body_limit(kBodyLimit);
            co_await http::async_read(*upstream, upstream_buffer, response_parser,
                                      asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            http::response<http::string_body> response = response_parser.release();
            // Either side can end the connection. Returning drops both sockets, since both belong
            // to this frame.
            bool keep_alive = request.keep_alive() && response.keep_alive();
            co_await http::async_write(client, response,
                                       asio::redirect_error(use_awaitable, error));
            if (error || !keep_alive) {
                co_return;
            }
        }
    }
};

TaliqPeer::TaliqPeer(PeerOptions options)
    : impl_(std::make_unique<Impl>()), router_(std::make_shared<Router>()) {
    impl_->router = router_;
    impl_->options = std::move(options);
    // The parameter has been moved from, so everything below reads the stored copy.
    const PeerOptions& opts = impl_->options;
    impl_->http_acceptor = impl_->Listen(opts.http_port);
    // Reads back the real port, which differs from the option when that was 0.
    http_port_ = impl_->http_acceptor->local_endpoint().port();
    impl_->StartAccepting(impl_->http_acceptor, 0);
    if (opts.https) {
        certificates_ = TestCertificates::Make(opts.host_names);
        // The context must be complete, certificate, key and callback included, before accepting
        // starts on the TLS port.
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(certificates_.server_cert_pem.data(),
                                                       certificates_.server_cert_pem.size()));
        impl_->tls->use_private_key(
            asio::buffer(certificates_.server_key_pem.data(), certificates_.server_key_pem.size()),
            asio::ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), &RecordAlpn, nullptr);
        impl_->https_acceptor = impl_->Listen(opts.https_port);
        https_port_ = impl_->https_acceptor->local_endpoint().port();
        impl_->StartAccepting(impl_->https_acceptor, 1);
    }
    if (opts.forward_proxy) {
        impl_->proxy_acceptor = impl_->Listen(0);
        proxy_port_ = impl_->proxy_acceptor->local_endpoint().port();
        impl_->StartAccepting(impl_->proxy_acceptor, 2);
    }
    // Started last, so the setup above needs no locking. A client that connects earlier waits in
    // the listen backlog until the loop runs.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Needed because destroying a std::thread that is still joinable ends the program.
TaliqPeer::~TaliqPeer() {
    Stop();
}

// Repeated calls do nothing. It joins the I/O thread, so it must not be called from a handler
// running there.
void TaliqPeer::Stop() {
    if (impl_->stopped) {
        return;
    }
    impl_->stopped = true;
    impl_->work.reset();
    // Makes run return without finishing pending work; releasing the work guard alone would still
    // wait for open connections.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    // Ends every connection: their coroutines are destroyed with the loop's
    // queued work.
    impl_->http_acceptor.reset();
    impl_->https_acceptor.reset();
    impl_->proxy_acceptor.reset();
}

// Does the change on the I/O thread and blocks until it is done, so the ports have switched when
// it returns. Call it from another thread while the loop runs: on the I/O thread it would wait for
// itself. The proxy listener is left as it is.
void TaliqPeer::SetRefusing(bool refusing) {
    std::promise<void> done;
    // Capturing locals by reference works because the caller waits on the future until the lambda
    // has finished.
    asio::post(impl_->io, [&] {
        try {
            ErrorCode ignored;
            if (refusing && !impl_->refusing) {
                // Kept-alive connections would otherwise still answer.
                for (Tcp::socket* socket : impl_->connections) {
                    socket->shutdown(Tcp::socket::shutdown_both, ignored);
                    // Closing makes pending reads and writes fail, and the coroutines unregister
                    // when they resume later, so the set does not change during this loop.
                    socket->close(ignored);
                }
                impl_->Refuse(impl_->http_acceptor);
                // Without HTTPS this pointer is null, and Refuse and Resume return at once.
                impl_->Refuse(impl_->https_acceptor);
            } else if (!refusing && impl_->refusing) {
                impl_->Resume(impl_->http_acceptor, 0);
                impl_->Resume(impl_->https_acceptor, 1);
            }
            // Reached only when every step worked. The flag also makes a repeated call with the
            // same value a no-op.
            impl_->refusing = refusing;
            done.set_value();
        } catch (...) {
            // Carries a failure, such as a port that cannot be bound, to the waiting caller
            // instead of letting it escape from the I/O thread.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

std::vector<ProxiedRequest> TaliqPeer::ProxiedRequests() const {
    std::lock_guard lock(impl_->proxied_mutex);
    return impl_->proxied;
}

// Handlers added here run on the peer's I/O thread, so they must not block. The reference is valid
// only as long as the peer.
boost::asio::io_context& TaliqPeer::io_context() {
    return impl_->io;
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so each byte gives two digits and keeps a leading zero: 0x0a becomes
        // "0a".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0f];
    }
    return hex;
}

bool FindMultipartPart(const std::string& content_type, const std::string& body,
                       const std::string& name, std::string* file_name, std::string* content) {
    auto at = content_type.find("boundary=");
    if (at == std::string::npos) {
        return false;
    }
    // Skips the nine characters of "boundary=". An unquoted value runs to the end of the string,
    // so it has to be the last parameter.
    std::string boundary = content_type.substr(at + 9);
    if (!boundary.empty() && boundary.front() == '"') {
        // For "ab" in quotes the closing quote is at 3, and substr(1, 3 - 1) gives ab.
        boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    }
    const std::string delimiter = "--" + boundary;
    std::size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        std::size_t head_start = position + delimiter.size();
        // Two dashes right after the delimiter mark the end of the body: no part matched.
        if (body.compare(head_start, 2, "--") == 0) {
            return false;
        }
        head_start += 2;  // CRLF
        std::size_t head_end = body.find("\r\n\r\n", head_start);
        if (head_end == std::string::npos) {
            return false;
        }
        std::string head = body.substr(head_start, head_end - head_start);
        // The CRLF before a delimiter belongs to the delimiter, so the content ends ahead of it.
        // Content that ends in a line break of its own keeps that one.
        std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) {
            return false;
        }
        // The leading "; " keeps filename="x" from matching a search for name="x".
        if (head.find("; name=\"" + name + "\"") != std::string::npos) {
            // Either output pointer may be null when the caller does not need that value. A part
            // without a file name sets it to "".
            if (file_name) {
                auto file_at = head.find("filename=\"");
                *file_name =
                    file_at == std::string::npos
                        ? ""
                        : head.substr(file_at + 10, head.find('"', file_at + 10) - file_at - 10);
            }
            if (content) {
                *content = body.substr(head_end + 4, next - head_end - 4);
            }
            return true;
        }
        // Steps over the CRLF, so position is at the delimiter again, as the top of the loop
        // expects.
        position = next + 2;
    }
    return false;
}

}  // namespace taliq::peer
