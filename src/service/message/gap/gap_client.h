#pragma once

// The protocol side of the GAP push connection. On every new connection it
// starts a session (the start key RSA-protected, then the server's session
// key), connects with its push token, keeps the token in the file "GapToken",
// answers heartbeats, sends its own after a long silence, hands every pushed
// message item to the notify callback and acknowledges every notification.
//
// Constructed, initialised, started and stopped by one owner thread; the
// protocol (the codec, the callbacks, the token file's writes) runs on the
// connection's own thread (GAPConnection). Both callbacks are called there
// and must only post. The owner stops (joins) the thread before the client is
// freed; never from a callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/message/gap/gap_connection.h"
#include "service/message/gap/gap_session_codec.h"

namespace message {
class tq_MsgItem;
}

namespace taliq::gap {

class GAPPacket;

// Static configuration keys of the push host and port, with their defaults.
inline constexpr const char* kGapHostKey = "GapHost";
inline constexpr const char* kDefaultGapHost = "gap.taliq.com";
inline constexpr const char* kGapPortKey = "GapPort";
inline constexpr std::uint16_t kDefaultGapPort = 8080;
std::string GetGapHost();
std::uint16_t GetGapPort();

inline constexpr const char* kGapTokenFileName = "GapToken";
inline constexpr std::size_t kGapTokenFileLength = 16;

// Called for each pushed item whose payload parses, in ascending sequence.
// The item's bytes came over a connection nobody can authenticate: they are a
// signal that a message waits, never its content.
using GapNotifyCallback = std::function<void(std::uint64_t item_id, std::uint32_t sequence,
                                             const message::tq_MsgItem& item)>;
// Called after every accepted connect with the token the client holds.
using GapTokenCallback = std::function<void(std::uint64_t token)>;

struct GapClientOptions {
    // Host empty, port 0, keys empty: the static configuration's (GapHost,
    // GapPort, GapStartKey, GapServerPublicKey).
    GapConnectionOptions connection;
    std::string start_key;
    std::string public_key;
    // A refused connect closes the connection; the pause before the next one
    // doubles from the connect pause up to this while refusals repeat.
    std::chrono::milliseconds max_refused_pause{std::chrono::seconds(60)};
};

class GAPClient {
public:
    // Reads the token file.
    GAPClient(std::filesystem::path token_file, GapNotifyCallback notify_callback,
              GapTokenCallback token_callback, GapClientOptions options = {});
    ~GAPClient();

    GAPClient(const GAPClient&) = delete;
    GAPClient& operator=(const GAPClient&) = delete;

    // Reads the token file again and makes the connection. Returns 0.
    int Initialize();
    // Starts the connection thread. Without a start key of 32 bytes and a
    // readable server key push is off: one log line, no connection, false.
    // False also when the system refused the thread: refused() says why.
    bool Start();
    // Ends every wait of the connection thread and joins it.
    void Stop();

    // 0 when read; -1 when there is no usable file (the values stay).
    int LoadToken();
    // 0 when written (0600, through a temporary file); -1 when not.
    int SaveToken();

    // Any thread; for diagnostics and tests.
    std::uint64_t token() const { return token_.load(); }
    std::uint32_t last_sequence() const { return last_sequence_.load(); }
    const GAPConnection* connection() const { return connection_.get(); }
    // The owner's thread: why the last Start's thread was refused, if it was.
    std::optional<base::ThreadRefusal> refused() const {
        return connection_ ? connection_->refused() : std::nullopt;
    }
    const std::filesystem::path& token_file() const { return token_file_; }

private:
    // Connection thread.
    void OnConnected();
    void OnData(const std::uint8_t* bytes, std::size_t length);
    void OnIdle();
    void OnConnectRsp(std::int32_t result, std::uint64_t token, std::uint32_t server_value);
    void SendPacket(GAPPacket& packet);

    GapNotifyCallback notify_callback_;
    GapTokenCallback token_callback_;
    const std::filesystem::path token_file_;
    GapClientOptions options_;
    std::atomic<std::uint64_t> token_{0};
    std::atomic<std::uint32_t> server_value_{0};
    // Kept only to write the file back as it was.
    std::atomic<std::uint32_t> reserved_{0};
    std::atomic<std::uint32_t> last_sequence_{0};
    std::unique_ptr<GAPConnection> connection_;
    // Connection thread only.
    GAPSessionCodec codec_;
    int refusals_in_row_ = 0;
    bool push_off_logged_ = false;
};

}  // namespace taliq::gap
