/*
 * Checks the byte layout of Brel upload packets against hand-written bytes, in both directions.
 * Requests are filled into a package, encoded and compared with strings put together by Bytes and
 * Range; replies are put together by Reply and ReplyBody, decoded, and their fields compared. Both
 * directions share a 16-byte big-endian header whose second word is a command in requests and a
 * result in replies. The tests share no state, so they can run in any order.
 */
#include "service/file/brel/brel_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taliq::protocol {
namespace {

// Takes ints so that values above 0x7F can be listed without a cast; appending char by char keeps
// zero bytes, where a string made from a plain C literal would end.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out += static_cast<char>(value);
    }
    return out;
}

// Consecutive values make a misplaced or swapped byte show: Range(0xA0, 20) runs from 0xA0 to
// 0xB3.
std::string Range(int first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += static_cast<char>(first + i);
    }
    return out;
}

TEST(BrelPacketTest, RequestForAHundredByteFileHasTheGoldenBytes) {
    auto package = std::make_shared<BrelUploadDataRequestPackage>();
    package->upload_key = Range(0x00, 16);
    package->sha1 = Range(0xA0, 20);
    package->file_size = 100;
    package->offset = 0;
    package->piece_data = std::string(100, 'x');

    std::string expected = Bytes({0xAB, 0xCD, 0x98, 0x76,   // magic
                                  0x00, 0x00, 0x03, 0xEF,   // command 1007
                                  0x00, 0x00, 0x00, 0x00,   // reserved
                                  0x00, 0x00, 0x00, 0xA0,   // 2 + 16 + 2 + 20 + 20 + 100
                                  0x00, 0x10}) +            // key length
                           Range(0x00, 16) + Bytes({0x00, 0x14}) + Range(0xA0, 20) +
                           Bytes({0x00, 0x00, 0x00, 0x64,   // size low
                                  0x00, 0x00, 0x00, 0x00,   // offset low
                                  0x00, 0x00, 0x00, 0x64,   // piece length
                                  0x00, 0x00, 0x00, 0x00,   // size high
                                  0x00, 0x00, 0x00, 0x00})  // offset high
                           + std::string(100, 'x');
    EXPECT_EQ(EncodeBrelUploadRequest(package), expected);
    // The body encoder leaves out both the header and the piece, giving the 60 bytes from 16 up to
    // 76, although the length of 160 in the header counts the 100 piece bytes too.
    EXPECT_EQ(EncodeBrelUploadRequestBody(*package), expected.substr(16, 2 + 16 + 2 + 20 + 20));
    // The head alone, for a piece appended in place, is the same packet's start.
    EXPECT_EQ(EncodeBrelUploadRequestHead(*package, 100), expected.substr(0, 16 + 60));
}

TEST(BrelPacketTest, SixtyFourBitValuesSplitByTheServersDivisor) {
    struct Case {
        std::uint64_t value;
        std::uint32_t low;
        std::uint32_t high;
    };
    // The divisor is 0xFFFFFFFF, not 2^32: low is the remainder and high the quotient. So
    // 0xFFFFFFFF gives 0 and 1, and 0x100000000 gives 1 and 1, where a shift by 32 bits would give
    // 0 and 1.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {524288, 524288, 0},
        {0xFFFFFFFEu, 0xFFFFFFFEu, 0},
        {0xFFFFFFFFu, 0, 1},
        {0x100000000u, 1, 1},
        {0x1FFFFFFFEu, 0, 2},
    };
    for (const Case& c : cases) {
        BrelSplitValue split = SplitBrelValue(c.value);
        EXPECT_EQ(split.low, c.low) << c.value;
        EXPECT_EQ(split.high, c.high) << c.value;
    }
    // Both values go into the packet through the split.
    auto package = std::make_shared<BrelUploadDataRequestPackage>();
    package->file_size = 0x100000000u;
    package->offset = 0xFFFFFFFFu;
    std::string body = EncodeBrelUploadRequestBody(*package);
    // Key and SHA-1 are empty, so only their two zero length fields stand before the five numbers:
    // 2 + 2 + 20 = 24. Skipping 4 leaves size low 1, offset low 0, piece length 0, size high 1,
    // offset high 1.
    ASSERT_EQ(body.size(), 24u);
    EXPECT_EQ(body.substr(4), Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(BrelPacketTest, LengthsThatDoNotFitTheirFieldsGiveNoPacket) {
    // The key's length field has 16 bits, so 0xFFFF is the longest key that fits. An empty string
    // is the encoder's sign of failure, for a key of 0x10000 bytes as for a null package.
    auto package = std::make_shared<BrelUploadDataRequestPackage>();
    package->upload_key = std::string(0x10000, 'k');
    EXPECT_EQ(EncodeBrelUploadRequest(package), "");
    package->upload_key = std::string(0xFFFF, 'k');
    EXPECT_NE(EncodeBrelUploadRequest(package), "");
    EXPECT_EQ(EncodeBrelUploadRequest(nullptr), "");
}

// The announced length is a parameter of its own, apart from body, so that a case can make the two
// disagree.
std::string Reply(std::uint32_t magic, std::uint32_t result, std::uint32_t length,
                  const std::string& body) {
    auto u32 = [](std::uint32_t v) {
        return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                      static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
    };
    return u32(magic) + u32(result) + u32(0) + u32(length) + body;
}

// Nine bytes: one flag byte, then A and B, whose difference is the next offset.
std::string ReplyBody(int done, std::uint32_t a, std::uint32_t b) {
    auto u32 = [](std::uint32_t v) {
        return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                      static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
    };
    return Bytes({done}) + u32(a) + u32(b);
}

TEST(BrelPacketTest, RepliesDecodeOnlyWhenWholeAndSuccessful) {
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
        bool done;
        std::uint64_t next;
    };
    const std::string body = ReplyBody(0, 600000, 75712);
    // The difference is taken in 32 bits, so 0 - 1 gives 0xFFFFFFFF and not a 64-bit value. The
    // flag need not be 1: 7 counts as done. The huge length guards the size check, because 16 +
    // 0xFFFFFFFF wraps to 15 in 32 bits and would look small enough.
    const std::vector<Case> cases = {
        {"next offset is A - B", Reply(kBrelMagic, 0, 9, body), true, false, 524288},
        {"done flag", Reply(kBrelMagic, 0, 9, ReplyBody(7, 100, 0)), true, true, 100},
        {"difference wraps in 32 bits", Reply(kBrelMagic, 0, 9, ReplyBody(0, 0, 1)), true, false,
         0xFFFFFFFFu},
        {"longer body ignored past 9", Reply(kBrelMagic, 0, 12, body + "abc"), true, false, 524288},
        {"bytes past the body ignored", Reply(kBrelMagic, 0, 9, body + "zz"), true, false, 524288},
        {"header result 1", Reply(kBrelMagic, 1, 9, body), false, false, 0},
        {"wrong magic", Reply(0xABCD9877u, 0, 9, body), false, false, 0},
        {"body of 8 bytes", Reply(kBrelMagic, 0, 8, body.substr(0, 8)), false, false, 0},
        {"fewer bytes than announced", Reply(kBrelMagic, 0, 10, body), false, false, 0},
        {"huge announced length", Reply(kBrelMagic, 0, 0xFFFFFFFFu, body), false, false, 0},
        {"shorter than a header", Reply(kBrelMagic, 0, 9, body).substr(0, 15), false, false, 0},
        {"empty", "", false, false, 0},
    };
    for (const Case& c : cases) {
        auto package = DecodeBrelUploadResponse(c.bytes);
        ASSERT_EQ(package != nullptr, c.decodes) << c.name;
        // Refused replies give null, so the done and next values in their rows are not compared.
        if (package) {
            EXPECT_EQ(package->done, c.done) << c.name;
            EXPECT_EQ(package->next_offset, c.next) << c.name;
        }
    }
}

TEST(BrelPacketTest, HeaderRoundTrips) {
    BrelPacketHeader header;
    header.code = 0;
    header.reserved = 0x01020304;
    // The top bits are set, so a byte widened with its sign would show in the decoded length.
    header.body_length = 0xA0B0C0D0u;
    std::string bytes = EncodeBrelPacketHeader(header);
    ASSERT_EQ(bytes.size(), kBrelHeaderSize);
    BrelPacketHeader decoded;
    ASSERT_TRUE(DecodeBrelPacketHeader(bytes, decoded));
    EXPECT_EQ(decoded.reserved, 0x01020304u);
    EXPECT_EQ(decoded.body_length, 0xA0B0C0D0u);
    header.code = kBrelUploadCommand;
    // A non-zero code makes the decoder return false, yet the header is filled in, so the caller
    // can still read which code came.
    EXPECT_FALSE(DecodeBrelPacketHeader(EncodeBrelPacketHeader(header), decoded));
    EXPECT_EQ(decoded.code, kBrelUploadCommand);
}

}  // namespace
}  // namespace taliq::protocol
