#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/taliq/answer_gate.h"
#include "peers/taliq/certificates.h"

namespace boost::asio {
class io_context;
}

namespace taliq::peer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived, headers in arrival order.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: origin form, or absolute form through a proxy
    std::string path;
    std::string query;
    HeaderList headers;
    std::string body;
    bool tls = false;
    std::uint16_t local_port = 0;
    // The protocols the client offered in its TLS handshake (ALPN), in order.
    std::vector<std::string> alpn_offered;
    // The client's end of the connection, and whether its TLS handshake
    // resumed an earlier session instead of a full one.
    std::uint16_t client_port = 0;
    bool tls_resumed = false;

    // The first value of a header (names compared without case), or "".
    std::string Header(const std::string& name) const;
    std::size_t HeaderCount(const std::string& name) const;
};

// What the peer does with one request.
struct Answer {
    enum class Action {
        kRespond,  // send the answer (after `delay`)
        kHold,     // never answer; the connection stays open until the peer stops
        kClose,    // close the connection without a byte of answer
    };

    int status = 200;
    HeaderList headers;
    // Header lines sent as they stand, after `headers` ("Name:value" forms).
    std::vector<std::string> raw_header_lines;
    std::string body;
    Action action = Action::kRespond;
    std::chrono::milliseconds delay{0};
    // Set: send the head and this many bytes of the body (announced whole), then
    // hold the connection.
    std::optional<std::size_t> stall_after_body_bytes;
    // Set: the answer (or the close) waits (after `delay`) until the gate
    // opens.
    std::shared_ptr<AnswerGate> gate;
    // Set: the answer says "Connection: close" and the connection ends after it.
    bool close_after = false;

    static Answer Ok(std::string body = {}, HeaderList headers = {});
    static Answer Status(int status, std::string body = {});
    static Answer Hold();
    static Answer Close();
};

using Handler = std::function<Answer(const RecordedRequest&)>;

// Answers by path: one-shot answers queued for a path go first, then the path's
// handler, then 404. Shared by the plain and the TLS listener; later services
// (cgi, upload, ...) register their paths here.
class Router {
public:
    void SetHandler(const std::string& path, Handler handler);
    // Answers the next request for `path` once, before the handler.
    void Enqueue(const std::string& path, Answer answer);
    Answer Route(const RecordedRequest& request);

    void Record(const RecordedRequest& request);
    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
    void ClearRequests();
    // Waits until `count` requests were recorded; false when `timeout` passed.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::deque<Answer>> queued_;
    std::vector<RecordedRequest> requests_;
};

// Options of a peer.
struct PeerOptions {
    std::string address = "127.0.0.1";
    // 0: the system picks.
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
    bool https = true;
    // A small forward proxy (plain HTTP, absolute-form requests to loopback
    // targets only).
    bool forward_proxy = false;
    std::string proxy_user_name;
    std::string proxy_password;
    // Host names the TLS certificate is made for (besides localhost and
    // 127.0.0.1).
    std::vector<std::string> host_names = DefaultTaliqHostNames();

    // Plain HTTP only.
    static PeerOptions Plain() {
        PeerOptions options;
        options.https = false;
        return options;
    }
};

// A request the forward proxy received.
struct ProxiedRequest {
    std::string method;
    std::string target;
    std::string proxy_authorization;
    bool authorized = false;
};

// The Taliq side of the tests: plain HTTP and HTTPS on loopback with keep-alive,
// scripted answers and a request log, all on one I/O thread of its own.
class TaliqPeer {
public:
    explicit TaliqPeer(PeerOptions options = {});
    ~TaliqPeer();

    TaliqPeer(const TaliqPeer&) = delete;
    TaliqPeer& operator=(const TaliqPeer&) = delete;

    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    std::uint16_t proxy_port() const { return proxy_port_; }
    Router& router() { return *router_; }
    const TestCertificates& certificates() const { return certificates_; }

    // While refusing, the HTTP and HTTPS ports are closed (connections are
    // refused); afterwards they listen again on the same ports.
    void SetRefusing(bool refusing);

    std::vector<ProxiedRequest> ProxiedRequests() const;

    // The peer's I/O loop, for services added beside the HTTP ones.
    boost::asio::io_context& io_context();

    // Stops every listener and connection; the destructor calls it.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Router> router_;
    TestCertificates certificates_;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    std::uint16_t proxy_port_ = 0;
};

// 32 lower-case hexadecimal digits of the MD5 of `bytes`, computed with
// OpenSSL directly so the peer checks the client's digests independently.
std::string Md5Hex(const std::string& bytes);

// Finds the part named `name` of a multipart/form-data body; fills its file
// name and content. False when there is no such part.
bool FindMultipartPart(const std::string& content_type, const std::string& body,
                       const std::string& name, std::string* file_name, std::string* content);

}  // namespace taliq::peer
