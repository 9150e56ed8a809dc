#pragma once

// The Taliq cgi interface on the test peer: every cgi name the service calls,
// the organisation file upload, a session checked by its "vid" and "skey"
// headers, scripted answers per cgi name and a log of what arrived, decoded.
//
// A test in two lines:
//
//   peer::CgiPeer peer;                        // HTTP + HTTPS on loopback
//   settings.connect_to = peer.ConnectTo();    // both host forms go to the peer
//
// and trusts the peer's CA with peer.WriteCaBundle(path) (it returns the MD5
// the client is told to expect). Answers are scripted with
// peer.cgi().Script("tq_login", CgiAnswer::Code(-2)) and read back with
// peer.cgi().Records().

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/taliq/http_peer.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace message {
class tq_MsgItem;
}  // namespace message

namespace proxy_config {
class ProxyConfigItem;
}  // namespace proxy_config

namespace taliq::peer {

// Codes the peer answers with on its own. -2 is the server's "session key
// expired"; the other two are the peer's choice for requests it refuses.
inline constexpr std::int32_t kCgiStaleSession = -2;
inline constexpr std::int32_t kCgiBadRequest = -1;
inline constexpr std::int32_t kCgiBadCredential = -3;

inline constexpr const char* kUploadCgi = "tq_upload_kf_clientkey";

// Every cgi name the service calls, the upload last.
const std::vector<std::string>& ServiceCgiNames();

// The peer's own answer to one cgi request.
struct CgiAnswer {
    enum class Action {
        kRespond,
        kHold,   // never answer
        kClose,  // close the connection without an answer
    };

    Action action = Action::kRespond;
    int status = 200;
    // Absent: no "Error-Code" header at all.
    std::optional<std::int32_t> error_code = 0;
    // Serialised data message put into the cgi's wrapper with `error_code` as
    // its result; absent: a wrapper without data.
    std::optional<std::string> data;
    // Sent as it stands instead of a wrapper.
    std::optional<std::string> raw_body;
    HeaderList extra_headers;
    // Header lines sent as they stand ("Error-Code:-2").
    std::vector<std::string> raw_header_lines;
    // How long, or until what, the answer waits before it goes out.
    std::chrono::milliseconds delay{0};
    std::shared_ptr<AnswerGate> gate;

    // A wrapper with this code and no data (an empty body for the cgi names
    // whose answer has no wrapper).
    static CgiAnswer Code(std::int32_t code);
    // A wrapper with this data message and code.
    static CgiAnswer Data(const google::protobuf::Message& data, std::int32_t code = 0);
    static CgiAnswer Raw(std::string body, std::optional<std::int32_t> code = 0);
    // An answer with another HTTP status, without "Error-Code".
    static CgiAnswer Status(int status);
    static CgiAnswer Hold();
    static CgiAnswer Close();
};

// One cgi request as the peer understood it.
struct CgiRecord {
    std::string cgi;
    RecordedRequest request;
    // Header values, "" when absent (request.HeaderCount tells the two apart).
    std::string host;
    std::string vid;
    std::string skey;
    std::string version;
    // The body parsed as the cgi's request message (an empty body is the
    // message without fields); the message in protobuf text form.
    bool decoded = false;
    std::string message_text;
    // The upload: its query, percent-decoded, and its part "file".
    std::map<std::string, std::string> query_values;
    bool has_file = false;
    std::string file_name;
    std::string file_content;
    // When the peer had read it whole.
    std::chrono::steady_clock::time_point received;
    // What the peer answered.
    bool scripted = false;
    int status = 0;
    std::optional<std::int32_t> error_code;
};

// The account the peer serves.
struct CgiAccount {
    std::string client_key = "peer-client-key";
    std::uint64_t vid = 10001;
    std::string refresh_token = "peer-refresh-token";
};

struct CgiServiceOptions {
    CgiAccount account;
    // Not empty: every accepted upload is also written here as
    // "upload-<n>-type<t>.dat".
    std::filesystem::path upload_dir;
    // An organisation file that is not code page 936 text in its format is
    // refused, as the server refuses it. Off: any bytes of the right size and
    // MD5 are taken.
    bool check_organization_files = true;
};

// An organisation file the upload accepted: its size and MD5 matched the
// query and it read as code page 936 text in the file's format.
struct UploadedFile {
    int type = 0;  // 1 department file, 2 user file
    std::string file_name;
    std::string content;
    // Each line's fields in UTF-8, the header first; `problem` says why the
    // file did not read (only kept when the check is off).
    std::vector<std::vector<std::string>> rows;
    std::string problem;
};

class CgiService {
public:
    // Registers every cgi path with the router.
    explicit CgiService(Router& router, CgiServiceOptions options = {});
    ~CgiService();

    CgiService(const CgiService&) = delete;
    CgiService& operator=(const CgiService&) = delete;

    CgiAccount account() const;
    void SetAccount(const CgiAccount& account);
    // A new session key, as a login gives; the previous one goes stale.
    std::string IssueSessionKey();
    // "" before the first login.
    std::string session_key() const;

    // The next request of `cgi` gets `answer` (queued in order), whatever the
    // session; then the standing answer, if any; then the normal behaviour.
    void Script(const std::string& cgi, CgiAnswer answer);
    void ScriptAlways(const std::string& cgi, CgiAnswer answer);
    void ClearScripts();
    // Answers `cgi` for a valid session instead of the built-in answer (how a
    // service of its own, such as Brel, takes over its names); null restores it.
    using ServedHandler = std::function<CgiAnswer(const CgiRecord&)>;
    void SetServedHandler(const std::string& cgi, ServedHandler handler);
    // Told first of each upload the peer already holds, in the order taken,
    // then of each upload as it is accepted, before its answer goes out;
    // always with the service's lock held (it must not call back into the
    // service). Null stops it.
    using UploadObserver = std::function<void(const UploadedFile&)>;
    void SetUploadObserver(UploadObserver observer);

    // Data the normal answers carry.
    void SetActivatedUsers(std::vector<std::string> kelto_ids);
    // Returns the item's message id (the next free one when it has none).
    std::uint64_t AddInboxMessage(const message::tq_MsgItem& item);
    // Serves `item` as it is, in the inbox's place `place`: with no message
    // id, it is a message the server sends without one (read as 0).
    void AddInboxMessageAt(std::uint64_t place, const message::tq_MsgItem& item);
    void SetProxyConfig(const proxy_config::ProxyConfigItem& item);
    void SetCdnRule(std::string rule);

    std::vector<CgiRecord> Records() const;
    std::vector<CgiRecord> RecordsFor(const std::string& cgi) const;
    void ClearRecords();
    // Waits until `count` cgi requests were recorded; false when `timeout`
    // passed.
    bool WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<UploadedFile> Uploads() const;

private:
    struct State;

    std::shared_ptr<State> state_;
};

// A peer with the cgi service, ready for a client on loopback.
class CgiPeer {
public:
    explicit CgiPeer(PeerOptions options = {}, CgiServiceOptions cgi_options = {});

    TaliqPeer& peer() { return peer_; }
    CgiService& cgi() { return cgi_; }

    // libcurl connect-to entries that send "https://<host>" to the HTTPS port
    // and "http://test.<host>:8080" to the plain port, for both hosts.
    std::vector<std::string> ConnectTo(
        const std::string& cgi_host = "cgi.taliq.com",
        const std::string& proxy_cgi_host = "proxycgi.taliq.com") const;
    // Writes the peer's CA as a bundle file; returns its MD5 (32 lower-case
    // hex digits), the digest the client must be told to expect.
    std::string WriteCaBundle(const std::filesystem::path& path) const;

private:
    TaliqPeer peer_;
    CgiService cgi_;
};

}  // namespace taliq::peer
