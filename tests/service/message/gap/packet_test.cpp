/*
 * Checks the GAP packet classes byte by byte, with no socket or encryption involved. Outgoing
 * packets are encoded and compared with bytes written out by hand; incoming plaintexts are put
 * together from integers in network order and handed to the codec. The builders fill in a length
 * and checksum that fit the body unless told otherwise, so a refusal comes from the one thing a
 * test has spoiled. A decode answers twice, with a code and with a packet pointer, and the two
 * must be read together, because an OK code can come without a packet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_packet.h"
#include "service/message/gap/gap_session_codec.h"

namespace taliq::gap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, because the pool that holds them ends with this call.
Bytes Encoded(GAPPacket& packet) {
    HIDefaultPool buffer;
    EXPECT_TRUE(packet.Encode(buffer));
    return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// High byte first. The wider versions are built from this one, so 0x01020304 comes out as 1, 2, 3,
// 4.
void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v >> 16));
    Put16(out, static_cast<std::uint16_t>(v));
}
void Put64(Bytes& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v >> 32));
    Put32(out, static_cast<std::uint32_t>(v));
}

// The checksum of a body is the sum of its bytes modulo 256; an empty body gives 0.
std::uint8_t Sum(const Bytes& body) {
    unsigned sum = 0;
    for (std::uint8_t b : body)
        sum += b;
    return static_cast<std::uint8_t>(sum);
}

// A plaintext as the server lays it out; `announced` replaces the body length.
Bytes Plain(std::uint16_t type, const Bytes& body, long long announced = -1,
            int checksum_delta = 0) {
    // The header takes 14 bytes: a 1, the header length at 1, the type at 3, a random number at 5,
    // the body length at 7, the checksum at 11 and a second random number at 12. The body starts
    // at 14. Tests that patch single bytes rely on these offsets.
    Bytes out = {1};
    Put16(out, 14);
    Put16(out, type);
    Put16(out, 0x1111);
    // `announced` is wider than the field, so that 0xFFFFFFFF can be asked for and still differs
    // from -1, which means the true size.
    Put32(out, announced < 0 ? static_cast<std::uint32_t>(body.size())
                             : static_cast<std::uint32_t>(announced));
    out.push_back(static_cast<std::uint8_t>(Sum(body) + checksum_delta));
    Put16(out, 0x2222);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Item {
    std::uint64_t id;
    std::uint32_t sequence;
    std::string payload;
};

// Each item is 17 bytes and its payload: two filler bytes, the payload length, the id, the
// sequence and a flags byte. After the two-byte count, the first item's payload length is
// therefore at body offsets 4 and 5. A negative `count` writes the true number of items.
Bytes NotifyBody(const std::vector<Item>& items, int count = -1) {
    Bytes body;
    Put16(body, static_cast<std::uint16_t>(count < 0 ? static_cast<int>(items.size()) : count));
    for (const Item& item : items) {
        Put16(body, 0xEEEE);
        Put16(body, static_cast<std::uint16_t>(item.payload.size()));
        Put64(body, item.id);
        Put32(body, item.sequence);
        body.push_back(0x5A);
        body.insert(body.end(), item.payload.begin(), item.payload.end());
    }
    return body;
}

int Decode(const Bytes& plain, std::unique_ptr<GAPPacket>& packet) {
    return GAPSessionCodec::DecodePlaintext(plain.data(), plain.size(), packet);
}

TEST(GapPacket, HeartBeatsAreFourteenBytesOfHeader) {
    HeartBeatReq request;
    HeartBeatRsp response;
    for (GAPSessionPacket* packet : std::vector<GAPSessionPacket*>{&request, &response}) {
        Bytes bytes = Encoded(*packet);
        ASSERT_EQ(bytes.size(), 14u);
        // The random numbers differ from packet to packet, so the expected bytes are built from
        // what the packet reports.
        const std::uint16_t r1 = packet->random1();
        const std::uint16_t r2 = packet->random2();
        EXPECT_EQ(bytes,
                  (Bytes{0x01, 0x00, 0x0E, 0x00, static_cast<std::uint8_t>(packet->GetType()),
                         static_cast<std::uint8_t>(r1 >> 8), static_cast<std::uint8_t>(r1), 0, 0, 0,
                         0, 0, static_cast<std::uint8_t>(r2 >> 8), static_cast<std::uint8_t>(r2)}));
        EXPECT_LE(r1, 32767);
        EXPECT_LE(r2, 32767);
    }
    EXPECT_EQ(request.GetType(), 3);
    EXPECT_EQ(response.GetType(), 4);
}

TEST(GapPacket, ConnectReqAndNotifyRspBodies) {
    ConnectReq connect(258, 9, 10);
    Bytes bytes = Encoded(connect);
    ASSERT_EQ(bytes.size(), 30u);
    // 258 is 0x0102, which shows the byte order of the eight-byte token; the two four-byte values
    // follow it.
    EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.end()),
              (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 9, 0, 0, 0, 0x0A}));
    EXPECT_EQ(Bytes(bytes.begin() + 3, bytes.begin() + 5), (Bytes{0, 1}));
    EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11), (Bytes{0, 0, 0, 16}));
    // Only the body is summed. The header bytes, random numbers included, do not count.
    EXPECT_EQ(bytes[11], 1 + 2 + 9 + 10);

    NotifyRsp ack(0x01020304);
    bytes = Encoded(ack);
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(Bytes(bytes.begin() + 3, bytes.begin() + 5), (Bytes{0, 6}));
    EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(bytes[11], 10);
}

TEST(GapPacket, BodySummingTo256HasChecksumZeroBothWays) {
    // 0x80 + 0x80 is 256, which leaves 0 in one byte.
    ConnectReq connect(0x8080, 0, 0);
    Bytes bytes = Encoded(connect);
    EXPECT_EQ(bytes[11], 0);

    Bytes body(16, 0);
    body[0] = 0xFF;
    body[15] = 0x01;
    std::unique_ptr<GAPPacket> packet;
    EXPECT_EQ(Decode(Plain(kConnectRspType, body), packet), kGapDecodeOk);
    ASSERT_TRUE(packet);
    // The first four bytes, FF 00 00 00, are read as a signed number, and the last four, 00 00 00
    // 01, as the server value.
    EXPECT_EQ(static_cast<ConnectRsp&>(*packet).result(), -16777216);
    EXPECT_EQ(static_cast<ConnectRsp&>(*packet).server_value(), 1u);

    // The same body with checksum 1 instead of 0. `packet` still holds the answer decoded above,
    // so the check after this also shows that a refusal clears it.
    EXPECT_EQ(Decode(Plain(kConnectRspType, body, -1, 1), packet), kGapChecksumMismatch);
    EXPECT_FALSE(packet);
}

TEST(GapPacket, StartSessionReqLayout) {
    const std::string key = "abcdefghijklmnop-rstuvwxyz012345";
    StartSessionReq request(key, 1234567);
    Bytes bytes = Encoded(request);
    ASSERT_EQ(bytes.size(), 52u);
    const std::uint16_t r1 = request.random1();
    // This packet has a 12-byte header with no second random number, and its length field counts
    // the whole packet: 12 + 32 + 8 = 52. Byte 11 stays 0 although the key's bytes sum to 10
    // modulo 256.
    Bytes expected = {
        1, 0, 52, 0x80, 0x00, static_cast<std::uint8_t>(r1 >> 8), static_cast<std::uint8_t>(r1),
        0, 0, 0,  0,    0};
    expected.insert(expected.end(), key.begin(), key.end());
    // The time is split into seconds and the milliseconds left over: 1234567 becomes 1234 and 567.
    Put32(expected, 1234);
    Put32(expected, 567);
    EXPECT_EQ(bytes, expected);

    // A key of another length is not padded or cut: nothing is encoded.
    StartSessionReq short_key("short", 0);
    HIDefaultPool buffer;
    EXPECT_FALSE(short_key.Encode(buffer));
    EXPECT_EQ(buffer.Length(), 0u);
}

TEST(GapPacket, ConnectRspFields) {
    Bytes body;
    Put32(body, 0);
    Put64(body, 0x1122334455667788ull);
    Put32(body, 99);
    std::unique_ptr<GAPPacket> packet;
    ASSERT_EQ(Decode(Plain(kConnectRspType, body), packet), kGapDecodeOk);
    auto& rsp = static_cast<ConnectRsp&>(*packet);
    EXPECT_EQ(rsp.GetType(), kConnectRspType);
    EXPECT_EQ(rsp.result(), 0);
    EXPECT_EQ(rsp.token(), 0x1122334455667788ull);
    EXPECT_EQ(rsp.server_value(), 99u);
}

TEST(GapPacket, NotifyItemsComeOutInAscendingSequence) {
    // Given in the order 7, 3, 5. The 300-byte payload needs both bytes of its length field, and
    // the empty one must not shift the item after it.
    Bytes body = NotifyBody({{70, 7, "seven"}, {30, 3, ""}, {50, 5, std::string(300, 'x')}});
    std::unique_ptr<GAPPacket> packet;
    ASSERT_EQ(Decode(Plain(kNotifyReqType, body), packet), kGapDecodeOk);
    const auto& items = static_cast<NotifyReq&>(*packet).items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].sequence, 3u);
    EXPECT_EQ(items[1].sequence, 5u);
    EXPECT_EQ(items[2].sequence, 7u);
    EXPECT_EQ(items[0].item_id, 30u);
    EXPECT_EQ(items[1].payload, std::string(300, 'x'));
    EXPECT_EQ(items[2].payload, "seven");
    EXPECT_EQ(items[2].flags, 0x5A);
}

TEST(GapPacket, CountOfZeroOrLessIsAnEmptyList) {
    // The count is read as a signed 16-bit number, so 0xFFFF is -1 and 0x8000 is -32768.
    for (int count : {0, 0xFFFF, 0x8000}) {
        SCOPED_TRACE(count);
        // Items that follow a non-positive count are not read.
        Bytes body = NotifyBody({{1, 1, "a"}}, count);
        std::unique_ptr<GAPPacket> packet;
        ASSERT_EQ(Decode(Plain(kNotifyReqType, body), packet), kGapDecodeOk);
        EXPECT_TRUE(static_cast<NotifyReq&>(*packet).items().empty());
    }
}

TEST(GapPacket, LengthsAndCountsThatRunPastThePlaintextAreRefused) {
    // 41 bytes: the count, then items of 20 and 19 bytes. The second item starts at 22, so cutting
    // four bytes leaves 15 of its 17 header bytes.
    const Bytes two_items = NotifyBody({{1, 1, "abc"}, {2, 2, "de"}});
    Bytes overlong_payload = NotifyBody({{1, 1, "abc"}});
    overlong_payload[5] = 4;  // payload length 4, 3 bytes there
    Bytes connect_body(15, 0);
    // Where Plain builds the case, the checksum fits the damaged body, so the code expected is the
    // one for a malformed packet. The huge length is one that 32-bit arithmetic would wrap: 14 +
    // 0xFFFFFFFF gives 13.
    struct Case {
        const char* name;
        Bytes plain;
    };
    std::vector<Case> cases = {
        {"under five bytes", Bytes{1, 0, 14, 0}},
        {"under a header", Bytes{1, 0, 14, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"body length past the end", Plain(kHeartBeatReqType, {}, 1)},
        {"huge body length", Plain(kNotifyReqType, two_items, 0xFFFFFFFF)},
        {"notify without a count", Plain(kNotifyReqType, {0})},
        {"count past the items",
         Plain(kNotifyReqType, NotifyBody({{1, 1, "abc"}, {2, 2, "de"}}, 3))},
        {"count larger than the body could hold", Plain(kNotifyReqType, NotifyBody({}, 0x7FFF))},
        {"payload length past the body", Plain(kNotifyReqType, overlong_payload)},
        {"item header cut", Plain(kNotifyReqType, Bytes(two_items.begin(), two_items.end() - 4))},
        {"short connect answer", Plain(kConnectRspType, connect_body)},
        {"short session answer", Bytes{1, 0, 56, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The body the header announces is what is decoded: items past it are not read
    // even though the plaintext holds them.
    Bytes hidden = Plain(kNotifyReqType, two_items);
    // The announced body is 39 bytes, which ends just after the second item's header. Its two
    // payload bytes are present but outside the body, and the checksum is made to fit the shorter
    // one.
    hidden[10] = static_cast<std::uint8_t>(two_items.size() - 2);
    hidden[11] = Sum(Bytes(two_items.begin(), two_items.end() - 2));
    cases.push_back({"items past the announced body", hidden});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<GAPPacket> packet;
        EXPECT_EQ(Decode(c.plain, packet), kGapMalformedPacket);
        EXPECT_FALSE(packet);
    }
}

TEST(GapPacket, TypesTheClientDoesNotReceiveGiveNoPacket) {
    // Two types that the client itself sends and three that no packet here uses. The plaintext is
    // well formed, so the code is OK and only the null pointer tells the caller that there is
    // nothing to handle.
    for (std::uint16_t type : {std::uint16_t{kConnectReqType}, std::uint16_t{kNotifyRspType},
                               std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{0xFFFF}}) {
        std::unique_ptr<GAPPacket> packet;
        EXPECT_EQ(Decode(Plain(type, {1, 2, 3, 4}), packet), kGapDecodeOk) << type;
        EXPECT_FALSE(packet);
    }
}

TEST(GapPacket, StartSessionRspKeyChecksum) {
    std::string key = "0123456789abcdefFEDCBA9876543210";
    Bytes plain = {1, 0, 56, 0x80, 0, 0x12, 0x34, 0, 0, 0, 0};
    // The checksum at byte 11 covers the key alone; the three numbers between the header and the
    // key are left out of it.
    plain.push_back(Sum(Bytes(key.begin(), key.end())));
    Put32(plain, 1700000000);
    Put32(plain, 250);
    Put32(plain, 4242);
    plain.insert(plain.end(), key.begin(), key.end());
    std::unique_ptr<GAPPacket> packet;
    ASSERT_EQ(Decode(plain, packet), kGapDecodeOk);
    auto& rsp = static_cast<StartSessionRsp&>(*packet);
    EXPECT_EQ(rsp.session_key(), key);
    // Seconds and milliseconds are joined again: 1700000000 * 1000 + 250.
    EXPECT_EQ(rsp.server_time_ms(), 1700000000250ull);
    EXPECT_EQ(rsp.server_value(), 4242u);
    EXPECT_EQ(rsp.random1(), 0x1234);

    // The key starts at byte 24, after 12 bytes of header and three numbers. This turns its sixth
    // character from '5' into '=', which raises the sum by 8.
    plain[24 + 5] ^= 0x08;
    EXPECT_EQ(Decode(plain, packet), kGapChecksumMismatch);
    EXPECT_FALSE(packet);
}

}  // namespace
}  // namespace taliq::gap
