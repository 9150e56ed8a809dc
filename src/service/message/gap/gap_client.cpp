/*
 * Runs the client side of a GAP push session over a GAPConnection. Initialize must build the
 * connection before Start can open it. Once connected, the client sends a session request under
 * the start key, switches the codec to the session key from the answer, and then presents its
 * token and last seen sequence. After that OnData answers heartbeats and hands notifications to
 * the callback. The token outlives the process in a small file, while the last sequence is held in
 * memory only.
 */
#include "service/message/gap/gap_client.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "platform/temp_file/temp_file.h"
#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_packet.h"

namespace taliq::gap {

namespace {

// A token file larger than this is no token file.
constexpr std::uintmax_t kMaxTokenFileSize = 4096;

// Goes from the highest byte down, so the bytes 01 02 give 0x0201. The cast to unsigned stops a
// char of 0x80 or more from setting the upper bits. The caller makes sure that at + count lies
// within the string.
std::uint64_t ReadLe(const std::string& bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i - 1]);
    }
    return value;
}

void WriteLe(std::string& bytes, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Fills in only what the caller left unset. The codec is built from the resolved public key, so
// options_ has to be initialised before codec_.
GapClientOptions Resolve(GapClientOptions options) {
    if (options.connection.host.empty()) {
        options.connection.host = GetGapHost();
    }
    if (options.connection.port == 0) {
        options.connection.port = GetGapPort();
    }
    if (options.start_key.empty()) {
        options.start_key = GapStartKey();
    }
    if (options.public_key.empty()) {
        options.public_key = GapServerPublicKey();
    }
    return options;
}

// Encrypts one throwaway byte, which succeeds only if the key can be used; the result is dropped.
bool PublicKeyReads(const std::string& text) {
    const std::uint8_t probe = 0;
    std::vector<std::uint8_t> cipher;
    return RsaEncrypt(text, &probe, 1, cipher) == kCipherOk;
}

std::uint64_t NowMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::string GetGapHost() {
    return base::GetStaticConfigString(kGapHostKey, kDefaultGapHost);
}

std::uint16_t GetGapPort() {
    const std::int32_t port = base::GetStaticConfigInt(kGapPortKey, kDefaultGapPort);
    // Checked before the cast, which would otherwise turn 70000 into 4464.
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultGapPort;
}

GAPClient::GAPClient(std::filesystem::path token_file, GapNotifyCallback notify_callback,
                     GapTokenCallback token_callback, GapClientOptions options)
    : notify_callback_(std::move(notify_callback)),
      token_callback_(std::move(token_callback)),
      token_file_(std::move(token_file)),
      options_(Resolve(std::move(options))),
      codec_(options_.public_key) {
    LoadToken();
}

GAPClient::~GAPClient() {
    Stop();
}

int GAPClient::Initialize() {
    LoadToken();
    // The callbacks hold a bare pointer to this client, so the old connection is stopped before it
    // is replaced, just as the destructor stops it before the members go.
    Stop();
    connection_ = std::make_unique<GAPConnection>(
        options_.connection, [this] { OnConnected(); },
        [this](const std::uint8_t* bytes, std::size_t length) { OnData(bytes, length); },
        [this] { OnIdle(); });
    return 0;
}

// Also returns false before Initialize has run. The notice about missing keys is logged once per
// client, however often Start is called.
bool GAPClient::Start() {
    if (options_.start_key.size() != kSessionKeyLength || !PublicKeyReads(options_.public_key)) {
        if (!push_off_logged_) {
            push_off_logged_ = true;
            base::LogRecord() << "[GAP] Push is off: " << kGapStartKeyKey << " and "
                              << kGapServerPublicKeyKey
                              << " are not set up. New messages are found by fetching.";
        }
        return false;
    }
    return connection_ && connection_->Start();
}

void GAPClient::Stop() {
    if (connection_) {
        connection_->Stop();
    }
}

int GAPClient::LoadToken() {
    std::string content;
    std::error_code error;
    if (!platform::ReadSmallFile(token_file_, kMaxTokenFileSize, content, error)) {
        // A missing file is normal before the first token has been saved, so it is not logged. On
        // every failure the values in memory stay as they were.
        if (error != std::errc::no_such_file_or_directory) {
            base::LogRecord() << "[GAP] Token file not read. Error: " << error.value() << ".";
        }
        return -1;
    }
    if (content.size() < kGapTokenFileLength) {
        // A cut file would give a token nobody issued.
        base::LogRecord() << "[GAP] Token file ignored. Size: " << content.size() << ".";
        return -1;
    }
    // Little-endian layout: token at 0, server value at 8, reserved value at 12. SaveToken must
    // write the same order and widths.
    token_.store(ReadLe(content, 0, 8));
    server_value_.store(static_cast<std::uint32_t>(ReadLe(content, 8, 4)));
    reserved_.store(static_cast<std::uint32_t>(ReadLe(content, 12, 4)));
    return 0;
}

int GAPClient::SaveToken() {
    std::string content;
    WriteLe(content, token_.load(), 8);
    WriteLe(content, server_value_.load(), 4);
    WriteLe(content, reserved_.load(), 4);
    std::filesystem::path temp = token_file_;
    temp += ".saving";
    std::error_code error;
    // A bare file name has no parent folder, and then there is none to create.
    const auto folder = token_file_.parent_path();
    if ((!folder.empty() && !platform::CreatePrivateFolders(folder, error)) ||
        !platform::WritePrivateFile(token_file_, temp, content, error)) {
        base::LogRecord() << "[GAP] Save token file failed. Error: " << error.value() << ".";
        return -1;
    }
    return 0;
}

void GAPClient::OnConnected() {
    // After a reconnect the codec would still hold the previous session's key, so it goes back to
    // the start key before anything is sent.
    codec_.SetKey(options_.start_key);
    StartSessionReq request(options_.start_key, NowMilliseconds());
    SendPacket(request);
}

void GAPClient::OnData(const std::uint8_t* bytes, std::size_t length) {
    std::unique_ptr<GAPPacket> packet;
    codec_.Decode(bytes, length, packet);
    if (!packet) {
        return;
    }
    switch (packet->GetType()) {
        case kStartSessionType: {
            // The key changes before the connect request is encoded, so the request already goes
            // out under the session key.
            codec_.SetKey(static_cast<StartSessionRsp&>(*packet).session_key());
            ConnectReq request(token_.load(), server_value_.load(), last_sequence_.load());
            SendPacket(request);
            break;
        }
        case kConnectRspType: {
            const auto& answer = static_cast<ConnectRsp&>(*packet);
            OnConnectRsp(answer.result(), answer.token(), answer.server_value());
            break;
        }
        case kHeartBeatReqType: {
            HeartBeatRsp answer;
            SendPacket(answer);
            break;
        }
        case kNotifyReqType: {
            for (const NotifyItem& item : static_cast<NotifyReq&>(*packet).items()) {
                message::tq_MsgItem parsed;
                if (parsed.ParseFromString(item.payload) && notify_callback_) {
                    notify_callback_(item.item_id, item.sequence, parsed);
                }
                // An item that does not parse still counts as seen.
                if (item.sequence > last_sequence_.load()) {
                    last_sequence_.store(item.sequence);
                }
            }
            NotifyRsp answer(last_sequence_.load());
            SendPacket(answer);
            break;
        }
        default:
            break;
    }
}

void GAPClient::OnConnectRsp(std::int32_t result, std::uint64_t token, std::uint32_t server_value) {
    if (result != 0) {
        // Staying on a refused connection would leave push silent for good;
        // a fresh session is tried after a pause that grows while refusals repeat.
        ++refusals_in_row_;
        // With a connect pause of 1 s and a maximum of 10 s, refusals in a row wait 1, 2, 4, 8, 10
        // and 10 s. The loop ends once the maximum is reached, so a long run of refusals cannot
        // overflow the pause.
        auto pause = options_.connection.connect_pause;
        for (int i = 1; i < refusals_in_row_ && pause < options_.max_refused_pause; ++i) {
            pause *= 2;
        }
        pause = std::min(pause, options_.max_refused_pause);
        base::LogRecord() << "[GAP] Connect refused. Result: " << result << ". Next try in "
                          << pause.count() << " ms.";
        connection_->Reconnect(pause);
        return;
    }
    refusals_in_row_ = 0;
    // A token is taken from the answer only while none is held; later answers leave the stored one
    // alone. The callback gets the held token after every accepted connect.
    if (token_.load() == 0) {
        token_.store(token);
        server_value_.store(server_value);
        SaveToken();
    }
    if (token_callback_) {
        token_callback_(token_.load());
    }
}

void GAPClient::OnIdle() {
    HeartBeatReq request;
    SendPacket(request);
}

void GAPClient::SendPacket(GAPPacket& packet) {
    // This buffer is freed on return, so Send must be finished with the bytes by then.
    HIDefaultPool cipher;
    if (codec_.Encode(cipher, packet) != kCipherOk) {
        return;
    }
    connection_->Send(cipher.Data(), cipher.Length());
}

}  // namespace taliq::gap
