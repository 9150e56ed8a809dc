/*
 * Plays the server end of a GAP connection on loopback: a background thread accepts clients, reads
 * length-prefixed frames, answers them and logs what arrived. The first frame of a connection is
 * an RSA-encrypted session start; later ones are AES packets with a 14-byte header, read and
 * answered by HandleSessionFrame. Pushes from test threads run through SendSessionPacket and
 * SendEncrypted down to WriteBytes, the path the thread's own answers to session packets also
 * take. mutex_ guards the descriptor, session key, event log and connect result, while
 * write_mutex_ covers whole writes. Code that needs both locks takes write_mutex_ first; the
 * reverse order could deadlock.
 */
#include "peers/taliq/gap/gap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "common/protocol/cgi/pb/message.pb.h"

namespace taliq::peer {

namespace {

// ReadExact allocates the announced length before any of the frame arrives, so without this bound
// a 4-byte prefix could ask for almost 4 GiB.
constexpr std::size_t kMaxFrame = std::size_t{1} << 20;
constexpr std::uint16_t kStartSession = 0x8000;

void PutBe16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void PutBe32(std::string& out, std::uint32_t value) {
    PutBe16(out, static_cast<std::uint16_t>(value >> 16));
    PutBe16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

void PutBe64(std::string& out, std::uint64_t value) {
    PutBe32(out, static_cast<std::uint32_t>(value >> 32));
    PutBe32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
}

// Reads most significant byte first: 00 00 01 2C gives 300. The caller makes sure that four bytes
// exist at `at`. The cast to an unsigned byte matters where char is signed, because 0x80 would
// otherwise sign-extend and set all the higher bits.
std::uint32_t GetBe32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(in[at + i]);
    }
    return value;
}

std::uint16_t GetBe16(const std::string& in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[at]) << 8) |
                                      static_cast<std::uint8_t>(in[at + 1]));
}

std::uint64_t GetBe64(const std::string& in, std::size_t at) {
    return (std::uint64_t{GetBe32(in, at)} << 32) | GetBe32(in, at + 4);
}

// Byte sum modulo 256, so FF 02 gives 01; an empty range gives 0. The range is not checked here
// and must lie inside `bytes`.
std::uint8_t Sum8(const std::string& bytes, std::size_t from, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        sum += static_cast<std::uint8_t>(bytes[i]);
    }
    return static_cast<std::uint8_t>(sum & 0xFF);
}

// AES-128-CBC with OpenSSL's own PKCS#7 padding: the client pads by hand, so
// agreement between the two is itself checked.
bool Aes(bool encrypt, const std::string& session_key, const std::string& in, std::string& out) {
    // The 32 bytes are two halves: the first 16 are the AES key, the last 16 the CBC start vector.
    // An empty key, which is how "no session" is stored, fails here too.
    if (session_key.size() != 32) {
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    const auto* key = reinterpret_cast<const unsigned char*>(session_key.data());
    // The start vector is taken from the key again on every call, so each frame decrypts without
    // the ones before it.
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, key + 16,
                                      encrypt ? 1 : 0) != 1) {
        return false;
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough: 14 bytes encrypt to 16, and 16
    // bytes encrypt to 32.
    out.assign(in.size() + 16, '\0');
    int first = 0;
    int second = 0;
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    // When decrypting, the final call checks the padding. A wrong key or a length that is not a
    // whole number of blocks normally shows up there as a failure.
    if (EVP_CipherUpdate(context.get(), data, &first,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), data + first, &second) != 1) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(first + second));
    return true;
}

// Builds the plaintext packet: version byte at 0, header length at 1, type at 3, body length at 7,
// checksum at 11 and the body from 14. HandleSessionFrame reads the same offsets.
std::string SessionPacket(std::uint16_t type, const std::string& body, std::uint8_t checksum_delta,
                          const std::uint32_t* announced_body_length) {
    std::string packet;
    packet.push_back(1);
    PutBe16(packet, 14);
    PutBe16(packet, type);
    PutBe16(packet, 0x1234);
    // A false length changes this field alone; the body that follows is still sent whole.
    PutBe32(packet, announced_body_length ? *announced_body_length
                                          : static_cast<std::uint32_t>(body.size()));
    // The sum covers the body, not the header, and wraps at 256: a body sum of FE with a delta of
    // 3 is sent as 01.
    packet.push_back(static_cast<char>(Sum8(body, 0, body.size()) + checksum_delta));
    PutBe16(packet, 0x4321);
    packet += body;
    return packet;
}

std::string RandomSessionKey() {
    std::string key(32, '\0');
    // Draws again if both halves match, since with equal halves a client that swapped key and
    // start vector would still decrypt correctly.
    do {
        RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    } while (key.compare(0, 16, key, 16, 16) == 0);
    return key;
}

// Loops because recv may return fewer bytes than asked for. End of stream and errors both give
// false, and `out` then holds a partial read filled up with zeros that must not be used. A count
// of 0 succeeds without touching the socket.
bool ReadExact(int fd, std::string& out, std::size_t count) {
    out.assign(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::recv(fd, out.data() + done, count - done, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

GapPushItem GapPushItem::FromMessage(std::uint32_t sequence, const message::tq_MsgItem& item) {
    GapPushItem pushed;
    pushed.item_id = item.msg_id();
    pushed.sequence = sequence;
    pushed.payload = item.SerializeAsString();
    return pushed;
}

// Reads the key before opening the socket, so a bad key leaves no descriptor behind. With port 0
// the kernel picks a free port, which getsockname reads back for port().
GapTestServer::GapTestServer(GapServerOptions options) : options_(std::move(options)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(options_.private_key_pem.data(),
                        static_cast<int>(options_.private_key_pem.size())),
        BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) {
        throw std::runtime_error("GAP test server: the private key does not read");
    }
    private_key_ = key;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    socklen_t size = sizeof address;
    int yes = 1;
    if (listen_fd_ < 0 ||
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        // The destructor does not run when a constructor throws, so the key and the socket are
        // released by hand here.
        EVP_PKEY_free(key);
        throw std::runtime_error("GAP test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the key and the listening socket at once.
    thread_ = std::thread([this] { AcceptLoop(); });
}

// Shutting down both sockets wakes the thread from a blocking accept or recv. The join has to come
// before the close and the key release, since until then the thread may still use the descriptor
// and the key.
GapTestServer::~GapTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_fd_ >= 0) {
            ::shutdown(current_fd_, SHUT_RDWR);
        }
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    EVP_PKEY_free(static_cast<EVP_PKEY*>(private_key_));
}

void GapTestServer::AcceptLoop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that publishes the descriptor. Either the destructor
            // sees current_fd_ and shuts it down, or this thread sees stopping_; otherwise the
            // join could wait on a connection nobody ends.
            if (stopping_) {
                ::close(fd);
                return;
            }
            current_fd_ = fd;
            session_key_.clear();
        }
        // Without this, Nagle's algorithm could hold back small writes and join them, undoing the
        // cuts made by write_piece.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Record({GapEvent::Kind::kConnected});
        Serve(fd);
        {
            // Writers hold the write lock while they use the descriptor, so it
            // is never closed (and its number reused) under one of them.
            std::lock_guard write_lock(write_mutex_);
            std::lock_guard lock(mutex_);
            current_fd_ = -1;
            session_key_.clear();
            ::close(fd);
        }
        // Recorded after the cleanup, so a test that has waited for kClosed finds no descriptor or
        // key left from that connection.
        Record({GapEvent::Kind::kClosed});
    }
}

// Reads frames until the stream ends, a length is too large or the session start is refused;
// AcceptLoop then closes the descriptor. A bad packet after the session start is recorded, but the
// connection goes on.
void GapTestServer::Serve(int fd) {
    bool started = false;
    std::string prefix;
    std::string frame;
    while (ReadExact(fd, prefix, 4)) {
        // The prefix counts the bytes after itself. Zero is accepted and hands an empty frame to
        // the handler, which rejects it.
        const std::size_t length = GetBe32(prefix, 0);
        if (length > kMaxFrame) {
            GapEvent event{GapEvent::Kind::kBadPacket};
            Record(event);
            return;
        }
        if (!ReadExact(fd, frame, length)) {
            return;
        }
        if (!started) {
            if (!HandleStartSession(fd, frame)) {
                return;
            }
            started = true;
        } else {
            HandleSessionFrame(fd, frame);
        }
    }
}

// Decrypts the client's request, checks its layout, then sends the new session key encrypted under
// the start key the client chose. Returning false makes Serve end the connection.
bool GapTestServer::HandleStartSession(int fd, const std::string& frame) {
    auto* key = static_cast<EVP_PKEY*>(private_key_);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::string plain(frame.size() + 1, '\0');
    std::size_t plain_length = plain.size();
    // An RSA ciphertext is exactly as long as the modulus, 128 bytes for a 1024-bit key, so other
    // lengths are refused before decryption.
    bool decrypted =
        context && EVP_PKEY_decrypt_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
        frame.size() == static_cast<std::size_t>(EVP_PKEY_get_size(key)) &&
        EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plain.data()),
                         &plain_length, reinterpret_cast<const unsigned char*>(frame.data()),
                         frame.size()) == 1;
    plain.resize(decrypted ? plain_length : 0);
    GapEvent event{GapEvent::Kind::kStartSessionRefused};
    // The size test comes first, as the reads after it rely on all 52 bytes being there. The start
    // key lies at 12 to 43, the client's time at 44 to 51.
    if (plain.size() != 52 || plain[0] != 1 || GetBe16(plain, 1) != 52 ||
        GetBe16(plain, 3) != kStartSession) {
        Record(event);
        return false;
    }
    event.start_key = plain.substr(12, 32);
    // Seconds and milliseconds are separate fields: 1700000000 and 250 become 1700000000250.
    event.client_time_ms = std::uint64_t{GetBe32(plain, 44)} * 1000 + GetBe32(plain, 48);
    if (!options_.expected_start_key.empty() && event.start_key != options_.expected_start_key) {
        Record(event);
        return false;
    }
    const std::string start_key = event.start_key;
    event.kind = GapEvent::Kind::kStartSession;
    // Logged before the answer goes out, so a test woken by kStartSession may still find
    // SessionKey() empty. A kConnectReq comes after the key is set.
    Record(event);

    const std::string session_key =
        options_.session_key.empty() ? RandomSessionKey() : options_.session_key;
    std::string answer;
    answer.push_back(1);
    // The total length: 12 header bytes, three 4-byte fields and the 32-byte key make 56.
    PutBe16(answer, 56);
    PutBe16(answer, kStartSession);
    PutBe16(answer, 0x0BAD);
    PutBe32(answer, 0);
    answer.push_back(static_cast<char>(Sum8(session_key, 0, session_key.size())));
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    PutBe32(answer, static_cast<std::uint32_t>(now));
    PutBe32(answer, 123);
    PutBe32(answer, options_.server_value);
    answer += session_key;
    std::string cipher;
    // The answer still travels under the start key; the new key holds after it.
    if (!Aes(true, start_key, answer, cipher)) {
        return false;
    }
    // Held until session_key_ is set, so no push can slip in ahead of the answer or between it and
    // the key change.
    std::lock_guard write_lock(write_mutex_);
    if (!WriteFrame(fd, cipher)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    session_key_ = session_key;
    changed_.notify_all();
    return true;
}

void GapTestServer::HandleSessionFrame(int fd, const std::string& frame) {
    std::string plain;
    GapEvent bad{GapEvent::Kind::kBadPacket};
    if (!Aes(false, SessionKey(), frame, plain) || plain.size() < 14) {
        Record(bad);
        return;
    }
    const std::uint16_t type = GetBe16(plain, 3);
    const std::size_t body_length = GetBe32(plain, 7);
    bad.packet_type = type;
    // The length is compared first, which keeps Sum8 inside the buffer when the header announces
    // more than arrived.
    if (body_length != plain.size() - 14 ||
        Sum8(plain, 14, body_length) != static_cast<std::uint8_t>(plain[11])) {
        Record(bad);
        return;
    }
    const std::string body = plain.substr(14);
    // Starts out as a bad packet. A case whose body has the wrong size breaks out with the kind
    // unchanged and is recorded at the end together with its type.
    GapEvent event{GapEvent::Kind::kBadPacket};
    event.packet_type = type;
    switch (type) {
        case 1:  // ConnectReq
            if (body.size() != 16) {
                break;
            }
            event.kind = GapEvent::Kind::kConnectReq;
            event.token = GetBe64(body, 0);
            event.server_value = GetBe32(body, 8);
            event.sequence = GetBe32(body, 12);
            Record(event);
            {
                std::string answer;
                std::int32_t result;
                {
                    // Released again before SendSessionPacket, which locks mutex_ itself further
                    // down; holding it across that call would deadlock.
                    std::lock_guard lock(mutex_);
                    result = options_.connect_result;
                }
                PutBe32(answer, static_cast<std::uint32_t>(result));
                PutBe64(answer, options_.token);
                PutBe32(answer, options_.server_value);
                SendSessionPacket(2, answer);
            }
            return;
        case 3:  // HeartBeatReq
            if (!body.empty()) {
                break;
            }
            event.kind = GapEvent::Kind::kHeartBeatReq;
            Record(event);
            if (options_.answer_heartbeats) {
                SendSessionPacket(4, "");
            }
            return;
        case 4:  // HeartBeatRsp
            if (!body.empty()) {
                break;
            }
            event.kind = GapEvent::Kind::kHeartBeatRsp;
            Record(event);
            return;
        case 6:  // NotifyRsp
            if (body.size() != 4) {
                break;
            }
            event.kind = GapEvent::Kind::kNotifyRsp;
            event.sequence = GetBe32(body, 0);
            Record(event);
            return;
        default:
            break;
    }
    (void)fd;
    Record(event);
}

// Writes a 16-bit item count, then 17 header bytes and the payload for each item. Payloads of 10
// and 20 bytes give 2 + 27 + 37 = 66 bytes. The payload length field has 16 bits too, so a payload
// may hold at most 65535 bytes.
std::string GapTestServer::NotifyBody(const std::vector<GapPushItem>& items) {
    std::string body;
    PutBe16(body, static_cast<std::uint16_t>(items.size()));
    for (const GapPushItem& item : items) {
        PutBe16(body, 0);
        PutBe16(body, static_cast<std::uint16_t>(item.payload.size()));
        PutBe64(body, item.item_id);
        PutBe32(body, item.sequence);
        body.push_back(static_cast<char>(item.flags));
        body += item.payload;
    }
    return body;
}

bool GapTestServer::SendNotify(const std::vector<GapPushItem>& items) {
    return SendSessionPacket(5, NotifyBody(items));
}

bool GapTestServer::SendHeartBeatReq() {
    return SendSessionPacket(3, "");
}

bool GapTestServer::SendSessionPacket(std::uint16_t type, const std::string& body,
                                      std::uint8_t checksum_delta,
                                      const std::uint32_t* announced_body_length) {
    return SendEncrypted(SessionPacket(type, body, checksum_delta, announced_body_length));
}

bool GapTestServer::SendEncrypted(const std::string& plaintext) {
    std::lock_guard write_lock(write_mutex_);
    int fd;
    std::string key;
    {
        // Descriptor and key are copied under one lock so that both belong to the same connection.
        // The write lock, still held, keeps that descriptor open during the send.
        std::lock_guard lock(mutex_);
        fd = current_fd_;
        key = session_key_;
    }
    std::string cipher;
    if (fd < 0 || key.empty() || !Aes(true, key, plaintext, cipher)) {
        return false;
    }
    return WriteFrame(fd, cipher);
}

// An empty body gives a 14-byte packet, 16 bytes of ciphertext and a 20-byte frame.
std::string GapTestServer::SessionFrame(std::uint16_t type, const std::string& body) const {
    std::string cipher;
    if (!Aes(true, SessionKey(), SessionPacket(type, body, 0, nullptr), cipher)) {
        return {};
    }
    std::string frame;
    PutBe32(frame, static_cast<std::uint32_t>(cipher.size()));
    return frame + cipher;
}

void GapTestServer::SetConnectResult(std::int32_t result) {
    // Read by the accept thread under the same lock. The other options keep their constructed
    // values, which is why they are read without it.
    std::lock_guard lock(mutex_);
    options_.connect_result = result;
}

// Needs a connection but no session key, so it also works before the session start. The write lock
// covers one call: between two pieces of a frame, another send or an automatic heartbeat answer
// could get in.
bool GapTestServer::SendRaw(const std::string& bytes) {
    std::lock_guard write_lock(write_mutex_);
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = current_fd_;
    }
    return fd >= 0 && WriteBytes(fd, bytes);
}

void GapTestServer::Disconnect() {
    // Does not take write_mutex_, so it gets through even while a writer is blocked in send, and
    // the shutdown makes that send fail. The accept thread closes the descriptor afterwards.
    std::lock_guard lock(mutex_);
    if (current_fd_ >= 0) {
        ::shutdown(current_fd_, SHUT_RDWR);
    }
}

bool GapTestServer::WriteFrame(int fd, const std::string& payload) {
    // Prefix and payload share one buffer, so write_piece can cut through the length prefix as
    // well.
    std::string frame;
    PutBe32(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return WriteBytes(fd, frame);
}

bool GapTestServer::WriteBytes(int fd, const std::string& bytes) {
    // With a piece of 5, a 12-byte frame goes out as 5, 5 and 2. The caller holds write_mutex_ for
    // the whole loop.
    const std::size_t piece = options_.write_piece == 0 ? bytes.size() : options_.write_piece;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t count = std::min(piece, bytes.size() - done);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd, bytes.data() + done, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void GapTestServer::Record(GapEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<GapEvent> GapTestServer::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t GapTestServer::Count(GapEvent::Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [kind](const GapEvent& e) { return e.kind == kind; }));
}

// Counts from the server's start, not from this call, and across connections, since events_ only
// grows. To wait for a second connection, ask for two kConnected events. Events already recorded
// satisfy the wait at once.
bool GapTestServer::WaitFor(GapEvent::Kind kind, std::size_t count,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(events_.begin(), events_.end(),
                                 [kind](const GapEvent& e) { return e.kind == kind; })) >= count;
    });
}

std::string GapTestServer::SessionKey() const {
    std::lock_guard lock(mutex_);
    return session_key_;
}

}  // namespace taliq::peer
