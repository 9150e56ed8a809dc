#pragma once

// The plaintext packets of the GAP push connection. Every integer on the wire
// is big-endian. Session packets carry a 14-byte header (version, header
// length, type, two random values, body length and the 8-bit sum of the body)
// in front of their body; the session-start pair has layouts of its own.
//
// Decoding reads a whole plaintext and never past its end: every length and
// count it holds is checked against the bytes actually there, and a packet
// whose lengths run past its end is refused as a whole (kGapMalformedPacket).
// Packets are used on one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taliq::gap {

class HIBufferPool;

enum GapPacketType : std::uint16_t {
    kConnectReqType = 1,
    kConnectRspType = 2,
    kHeartBeatReqType = 3,
    kHeartBeatRspType = 4,
    kNotifyReqType = 5,
    kNotifyRspType = 6,
    kStartSessionType = 0x8000,
};

inline constexpr std::size_t kSessionHeaderLength = 14;
inline constexpr std::size_t kSessionKeyLength = 32;
inline constexpr std::size_t kStartSessionReqLength = 52;
inline constexpr std::size_t kStartSessionRspLength = 56;
inline constexpr std::size_t kNotifyItemHeaderLength = 17;

// Results of Decode. A checksum mismatch is -1; a plaintext whose lengths or
// counts run past its end is kGapMalformedPacket, chosen below every cipher
// code of the session codec so that the two never meet.
inline constexpr int kGapDecodeOk = 0;
inline constexpr int kGapChecksumMismatch = -1;
inline constexpr int kGapMalformedPacket = -100;
// Result of GAPSessionCodec::Encode when the packet itself cannot be encoded
// (a buffer that cannot grow, a session key of the wrong length).
inline constexpr int kGapEncodeFailed = -101;

class GAPPacket {
public:
    virtual ~GAPPacket();
    GAPPacket(const GAPPacket&) = delete;
    GAPPacket& operator=(const GAPPacket&) = delete;

    // Appends the packet's plaintext. False when the buffer could not grow or a
    // length does not fit its wire field; the buffer is then back at its old length.
    virtual bool Encode(HIBufferPool& buffer);
    // Reads a plaintext that starts at `plain`: kGapDecodeOk, kGapChecksumMismatch
    // or kGapMalformedPacket.
    virtual int Decode(const std::uint8_t* plain, std::size_t length);
    virtual std::uint16_t GetType() const = 0;

    std::uint8_t version() const { return version_; }
    std::uint16_t random1() const { return random1_; }

protected:
    GAPPacket();
    // 0 to 32767; nobody reads the values back, they only vary the bytes.
    static std::uint16_t DrawRandom();

    std::uint8_t version_ = 1;
    std::uint16_t random1_ = 0;
};

class GAPSessionPacket : public GAPPacket {
public:
    bool Encode(HIBufferPool& buffer) override;
    int Decode(const std::uint8_t* plain, std::size_t length) override;
    std::uint16_t GetType() const override { return 0; }

    std::uint16_t random2() const { return random2_; }

protected:
    virtual bool EncodeBody(HIBufferPool& buffer);
    // `body` holds exactly the header's body length bytes.
    virtual int DecodeBody(const std::uint8_t* body, std::size_t length);

    std::uint16_t random2_ = 0;
};

// Client to server: the push token (0 for none), the server value that came
// with it and the highest notification sequence seen.
class ConnectReq : public GAPSessionPacket {
public:
    ConnectReq(std::uint64_t token, std::uint32_t server_value, std::uint32_t last_sequence);
    std::uint16_t GetType() const override { return kConnectReqType; }

protected:
    bool EncodeBody(HIBufferPool& buffer) override;

private:
    std::uint64_t token_;
    std::uint32_t server_value_;
    std::uint32_t last_sequence_;
};

class ConnectRsp : public GAPSessionPacket {
public:
    std::uint16_t GetType() const override { return kConnectRspType; }
    std::int32_t result() const { return result_; }
    std::uint64_t token() const { return token_; }
    std::uint32_t server_value() const { return server_value_; }

protected:
    int DecodeBody(const std::uint8_t* body, std::size_t length) override;

private:
    std::int32_t result_ = 0;
    std::uint64_t token_ = 0;
    std::uint32_t server_value_ = 0;
};

class HeartBeatReq : public GAPSessionPacket {
public:
    std::uint16_t GetType() const override { return kHeartBeatReqType; }
};

class HeartBeatRsp : public GAPSessionPacket {
public:
    std::uint16_t GetType() const override { return kHeartBeatRspType; }
};

// One pushed item. The payload is a serialised message::tq_MsgItem.
struct NotifyItem {
    std::uint64_t item_id = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
    std::string payload;
};

class NotifyReq : public GAPSessionPacket {
public:
    std::uint16_t GetType() const override { return kNotifyReqType; }
    // In ascending order of sequence (equal sequences keep their wire order).
    const std::vector<NotifyItem>& items() const { return items_; }

protected:
    int DecodeBody(const std::uint8_t* body, std::size_t length) override;

private:
    std::vector<NotifyItem> items_;
};

class NotifyRsp : public GAPSessionPacket {
public:
    explicit NotifyRsp(std::uint32_t sequence);
    std::uint16_t GetType() const override { return kNotifyRspType; }

protected:
    bool EncodeBody(HIBufferPool& buffer) override;

private:
    std::uint32_t sequence_;
};

// The 52-byte session-start request; sent RSA-encrypted. Decode does nothing.
class StartSessionReq : public GAPPacket {
public:
    // Time in milliseconds. Encode fails unless `session_key` holds
    // kSessionKeyLength bytes.
    StartSessionReq(const std::string& session_key, std::uint64_t client_time_ms);
    bool Encode(HIBufferPool& buffer) override;
    std::uint16_t GetType() const override { return kStartSessionType; }

private:
    std::string session_key_;
    std::uint64_t client_time_ms_;
};

// The server's 56-byte answer with the connection's new session key.
class StartSessionRsp : public GAPPacket {
public:
    int Decode(const std::uint8_t* plain, std::size_t length) override;
    std::uint16_t GetType() const override { return kStartSessionType; }

    std::uint8_t key_checksum() const { return key_checksum_; }
    std::uint64_t server_time_ms() const { return server_time_ms_; }
    std::uint32_t server_value() const { return server_value_; }
    // The 32 key bytes.
    std::string session_key() const;

private:
    std::uint8_t key_checksum_ = 0;
    std::uint64_t server_time_ms_ = 0;
    std::uint32_t server_value_ = 0;
    std::uint8_t session_key_[kSessionKeyLength] = {};
};

}  // namespace taliq::gap
