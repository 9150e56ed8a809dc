/*
 * Writes GAP plaintexts into a buffer and reads them back from bytes. For session packets the base
 * class owns the 14-byte header: its Encode lays the header down with gaps, calls the subclass's
 * EncodeBody, then fills in the body length and checksum, and its Decode checks both before it
 * hands the body to DecodeBody. The session-start pair replaces Encode or Decode outright, with
 * fixed offsets and no separate body. A failed Decode may leave some fields already overwritten.
 */
#include "service/message/gap/gap_packet.h"

#include <algorithm>
#include <limits>
#include <random>

#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/byte_order.h"

namespace taliq::gap {

namespace {

bool AppendBe16(HIBufferPool& buffer, std::uint16_t value) {
    std::uint8_t bytes[2];
    WriteBe16(bytes, value);
    return buffer.Append(bytes, sizeof bytes);
}

bool AppendBe32(HIBufferPool& buffer, std::uint32_t value) {
    std::uint8_t bytes[4];
    WriteBe32(bytes, value);
    return buffer.Append(bytes, sizeof bytes);
}

bool AppendBe64(HIBufferPool& buffer, std::uint64_t value) {
    std::uint8_t bytes[8];
    WriteBe64(bytes, value);
    return buffer.Append(bytes, sizeof bytes);
}

}  // namespace

GAPPacket::GAPPacket() : random1_(DrawRandom()) {}

GAPPacket::~GAPPacket() = default;

std::uint16_t GAPPacket::DrawRandom() {
    // A generator per thread instead of the C runtime's rand(): reseeding a
    // process-wide generator would disturb every other user of it.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<std::uint16_t>(generator() % 32768);
}

// The defaults do nothing and report success, so a packet that travels one way overrides one
// direction only: StartSessionRsp keeps this Encode, StartSessionReq keeps the Decode below.
bool GAPPacket::Encode(HIBufferPool&) {
    return true;
}

int GAPPacket::Decode(const std::uint8_t*, std::size_t) {
    return kGapDecodeOk;
}

bool GAPSessionPacket::Encode(HIBufferPool& buffer) {
    const std::size_t start = buffer.Length();
    auto fail = [&] {
        buffer.SetLength(start);
        return false;
    };
    // The length and checksum depend on the body, which is written last, so zeros hold their
    // places at offsets 7 to 10 and 11.
    const std::uint8_t zeros[4] = {};
    if (!buffer.Append(&version_, 1) || !AppendBe16(buffer, kSessionHeaderLength) ||
        !AppendBe16(buffer, GetType()) || !AppendBe16(buffer, random1_)) {
        return fail();
    }
    // Kept as an offset, since a pointer would dangle if a later Append moved the storage.
    const std::size_t body_length_at = buffer.Length();
    if (!buffer.Append(zeros, 4)) {
        return fail();
    }
    const std::size_t checksum_at = buffer.Length();
    if (!buffer.Append(zeros, 1)) {
        return fail();
    }
    // Drawn anew on each Encode, unlike random1_, which is drawn when the packet is constructed.
    random2_ = DrawRandom();
    if (!AppendBe16(buffer, random2_)) {
        return fail();
    }
    const std::size_t body_start = buffer.Length();
    if (!EncodeBody(buffer)) {
        return fail();
    }
    const std::size_t body_length = buffer.Length() - body_start;
    if (body_length > std::numeric_limits<std::uint32_t>::max()) {
        return fail();
    }
    WriteBe32(buffer.Data() + body_length_at, static_cast<std::uint32_t>(body_length));
    buffer.Data()[checksum_at] = Checksum8(buffer.Data() + body_start, body_length);
    return true;
}

int GAPSessionPacket::Decode(const std::uint8_t* plain, std::size_t length) {
    if (plain == nullptr || length < kSessionHeaderLength) {
        return kGapMalformedPacket;
    }
    version_ = plain[0];
    random1_ = ReadBe16(plain + 5);
    const std::uint64_t body_length = ReadBe32(plain + 7);
    const std::uint8_t checksum = plain[11];
    random2_ = ReadBe16(plain + 12);
    // The first check guarantees at least 14 bytes, so the subtraction cannot wrap. A 30-byte
    // plaintext admits a body of up to 16 bytes; bytes after the body are ignored.
    if (body_length > length - kSessionHeaderLength) {
        return kGapMalformedPacket;
    }
    const std::uint8_t* body = plain + kSessionHeaderLength;
    if (Checksum8(body, body_length) != checksum) {
        return kGapChecksumMismatch;
    }
    return DecodeBody(body, body_length);
}

bool GAPSessionPacket::EncodeBody(HIBufferPool&) {
    return true;
}

int GAPSessionPacket::DecodeBody(const std::uint8_t*, std::size_t) {
    return kGapDecodeOk;
}

ConnectReq::ConnectReq(std::uint64_t token, std::uint32_t server_value, std::uint32_t last_sequence)
    : token_(token), server_value_(server_value), last_sequence_(last_sequence) {}

bool ConnectReq::EncodeBody(HIBufferPool& buffer) {
    return AppendBe64(buffer, token_) && AppendBe32(buffer, server_value_) &&
           AppendBe32(buffer, last_sequence_);
}

int ConnectRsp::DecodeBody(const std::uint8_t* body, std::size_t length) {
    // Result 4, token 8 and server value 4 make 16 bytes; a longer body is accepted and its tail
    // ignored.
    if (length < 16) {
        return kGapMalformedPacket;
    }
    result_ = static_cast<std::int32_t>(ReadBe32(body));
    token_ = ReadBe64(body + 4);
    server_value_ = ReadBe32(body + 12);
    return kGapDecodeOk;
}

int NotifyReq::DecodeBody(const std::uint8_t* body, std::size_t length) {
    items_.clear();
    if (length < 2) {
        return kGapMalformedPacket;
    }
    // Read as signed, so 0xFFFF is -1 and counts as an empty list, not as 65535 items.
    const auto count = static_cast<std::int16_t>(ReadBe16(body));
    if (count <= 0) {
        return kGapDecodeOk;
    }
    std::size_t at = 2;
    // Every item needs its fixed part: a count the body cannot hold is refused
    // before anything is reserved.
    if (static_cast<std::size_t>(count) > (length - at) / kNotifyItemHeaderLength) {
        return kGapMalformedPacket;
    }
    std::vector<NotifyItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int16_t i = 0; i < count; ++i) {
        // The test above covers only the fixed parts, and payloads use up bytes too. With a
        // 40-byte body and count 2 it passes (38 / 17 = 2), but a first payload of 10 moves `at`
        // to 29, and the 11 bytes left cannot hold the second item.
        if (length - at < kNotifyItemHeaderLength) {
            return kGapMalformedPacket;
        }
        const std::uint8_t* item = body + at;
        // Item layout: payload length at 2, id at 4, sequence at 12, flags at 16, payload from 17;
        // bytes 0 and 1 are not read.
        const std::size_t payload_length = ReadBe16(item + 2);
        if (payload_length > length - at - kNotifyItemHeaderLength) {
            return kGapMalformedPacket;
        }
        NotifyItem decoded;
        decoded.item_id = ReadBe64(item + 4);
        decoded.sequence = ReadBe32(item + 12);
        decoded.flags = item[16];
        decoded.payload.assign(reinterpret_cast<const char*>(item + kNotifyItemHeaderLength),
                               payload_length);
        items.push_back(std::move(decoded));
        at += kNotifyItemHeaderLength + payload_length;
    }
    std::stable_sort(items.begin(), items.end(), [](const NotifyItem& a, const NotifyItem& b) {
        return a.sequence < b.sequence;
    });
    // Stored only once every item has decoded, so a refused packet leaves items_ empty.
    items_ = std::move(items);
    return kGapDecodeOk;
}

NotifyRsp::NotifyRsp(std::uint32_t sequence) : sequence_(sequence) {}

bool NotifyRsp::EncodeBody(HIBufferPool& buffer) {
    return AppendBe32(buffer, sequence_);
}

StartSessionReq::StartSessionReq(const std::string& session_key, std::uint64_t client_time_ms)
    : session_key_(session_key), client_time_ms_(client_time_ms) {}

bool StartSessionReq::Encode(HIBufferPool& buffer) {
    // The copy below fills offsets 12 to 43 exactly; a longer key would run into the time fields
    // or past the array.
    if (session_key_.size() != kSessionKeyLength) {
        return false;
    }
    std::uint8_t bytes[kStartSessionReqLength] = {};
    bytes[0] = version_;
    WriteBe16(bytes + 1, kStartSessionReqLength);
    WriteBe16(bytes + 3, kStartSessionType);
    WriteBe16(bytes + 5, random1_);
    // 7..11 reserved, zero.
    std::copy(session_key_.begin(), session_key_.end(), bytes + 12);
    // Time is split into whole seconds and leftover milliseconds: 1234567 becomes 1234 and 567.
    WriteBe32(bytes + 44, static_cast<std::uint32_t>(client_time_ms_ / 1000));
    WriteBe32(bytes + 48, static_cast<std::uint32_t>(client_time_ms_ % 1000));
    return buffer.Append(bytes, sizeof bytes);
}

int StartSessionRsp::Decode(const std::uint8_t* plain, std::size_t length) {
    if (plain == nullptr || length < kStartSessionRspLength) {
        return kGapMalformedPacket;
    }
    version_ = plain[0];
    random1_ = ReadBe16(plain + 5);
    key_checksum_ = plain[11];
    // Widened to 64 bits before multiplying, because seconds times 1000 overflows 32 bits from
    // 4294968 on.
    server_time_ms_ = std::uint64_t{ReadBe32(plain + 12)} * 1000 + ReadBe32(plain + 16);
    server_value_ = ReadBe32(plain + 20);
    std::copy(plain + 24, plain + 24 + kSessionKeyLength, session_key_);
    if (Checksum8(session_key_, kSessionKeyLength) != key_checksum_) {
        return kGapChecksumMismatch;
    }
    return kGapDecodeOk;
}

std::string StartSessionRsp::session_key() const {
    return std::string(reinterpret_cast<const char*>(session_key_), kSessionKeyLength);
}

}  // namespace taliq::gap
