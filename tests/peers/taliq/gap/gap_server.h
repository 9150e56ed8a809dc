#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace message {
class tq_MsgItem;
}  // namespace message

namespace taliq::peer {

// The push server's side of a GAP connection, on 127.0.0.1. It holds the RSA
// private key whose public half the client is configured with, reads the
// 128-byte session-start request, answers with a session key of its own
// (halves always different unless the test fixes one) and then ConnectRsp.
// Tests script what it pushes (notifications, heartbeats, broken checksums,
// frames cut into pieces, oversize lengths, disconnects) and read what the
// client sent and acknowledged.
//
// The wire code here is written on its own, not taken from the client's
// codec, so that a mistake on one side is not mirrored on the other. One
// connection at a time; the accept thread serves it. Every public call may
// come from any thread.
struct GapServerOptions {
    // PEM text of the RSA private key (PKCS#8 or traditional).
    std::string private_key_pem;
    // Set: a session-start request carrying another key is refused (recorded,
    // connection closed).
    std::string expected_start_key;
    // Empty: a fresh random key per session, halves different. Else 32 bytes.
    std::string session_key;
    std::int32_t connect_result = 0;
    std::uint64_t token = 0x0102030405060708ull;
    std::uint32_t server_value = 77;
    bool answer_heartbeats = true;
    // 0: every frame goes out in one write; n: in writes of n bytes each.
    std::size_t write_piece = 0;
    std::uint16_t port = 0;
};

// One pushed item. `payload` is normally a serialised message::tq_MsgItem.
struct GapPushItem {
    std::uint64_t item_id = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
    std::string payload;

    // The item encoded with the project's cgi message codec.
    static GapPushItem FromMessage(std::uint32_t sequence, const message::tq_MsgItem& item);
};

// What the client did, in arrival order.
struct GapEvent {
    enum class Kind {
        kConnected,
        kStartSession,         // start_key, client_time_ms
        kStartSessionRefused,  // not decryptable, wrong layout or not the expected key
        kConnectReq,           // token, server_value, sequence
        kHeartBeatReq,
        kHeartBeatRsp,
        kNotifyRsp,  // sequence
        kBadPacket,  // did not decrypt, bad checksum, short body or unknown type
        kClosed,     // the connection ended (either side)
    };
    GapEvent(Kind event_kind = Kind::kBadPacket) : kind(event_kind) {}

    Kind kind;
    std::string start_key;
    std::uint64_t client_time_ms = 0;
    std::uint64_t token = 0;
    std::uint32_t server_value = 0;
    std::uint32_t sequence = 0;
    std::uint16_t packet_type = 0;
};

class GapTestServer {
public:
    // Listens at once; throws std::runtime_error when it cannot (or the key
    // does not read).
    explicit GapTestServer(GapServerOptions options);
    ~GapTestServer();
    GapTestServer(const GapTestServer&) = delete;
    GapTestServer& operator=(const GapTestServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Pushes to the current session (session key set). False when there is
    // none or the write failed.
    bool SendNotify(const std::vector<GapPushItem>& items);
    bool SendHeartBeatReq();
    // A session packet of any type and body; `checksum_delta` is added to the
    // right checksum (non-zero: a broken one). `announced_body_length`, when
    // set, replaces the true body length in the header.
    bool SendSessionPacket(std::uint16_t type, const std::string& body,
                           std::uint8_t checksum_delta = 0,
                           const std::uint32_t* announced_body_length = nullptr);
    // Encrypts `plaintext` under the session key and frames it.
    bool SendEncrypted(const std::string& plaintext);
    // Exactly these bytes on the stream (no framing).
    bool SendRaw(const std::string& bytes);
    // The frame (length and ciphertext) SendSessionPacket would write, under
    // the current session key, for a test that writes it in pieces with
    // SendRaw. Empty when there is no session.
    std::string SessionFrame(std::uint16_t type, const std::string& body) const;
    // The result later ConnectRsp answers carry.
    void SetConnectResult(std::int32_t result);
    // Closes the current connection.
    void Disconnect();

    // Body of a NotifyReq holding the items, as the server lays it out.
    static std::string NotifyBody(const std::vector<GapPushItem>& items);

    std::vector<GapEvent> Events() const;
    std::size_t Count(GapEvent::Kind kind) const;
    // Waits until `count` events of `kind` were recorded; false when `limit`
    // passed first (a guard against a hang, not a timing assumption).
    bool WaitFor(GapEvent::Kind kind, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The current session key (empty before StartSessionRsp).
    std::string SessionKey() const;

private:
    void AcceptLoop();
    void Serve(int fd);
    bool HandleStartSession(int fd, const std::string& frame);
    void HandleSessionFrame(int fd, const std::string& frame);
    bool WriteFrame(int fd, const std::string& payload);
    bool WriteBytes(int fd, const std::string& bytes);
    void Record(GapEvent event);

    GapServerOptions options_;
    void* private_key_ = nullptr;  // EVP_PKEY*
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int current_fd_ = -1;
    std::string session_key_;
    std::vector<GapEvent> events_;
    // One writer at a time on the connection, so frames never interleave.
    std::mutex write_mutex_;
};

}  // namespace taliq::peer
