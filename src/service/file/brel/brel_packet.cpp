/*
 * Builds and parses the binary packets of a Brel upload: a header of four 32-bit words, then a
 * body, all numbers big-endian. A request is put together in layers, fields first, then the header
 * that needs their total length, then the piece, which a caller may also send apart from the head.
 * Encoders signal failure with an empty string, decoders with false or null. A reply is checked
 * for header, announced length and minimum body size in that order before its fields are read.
 */
#include "service/file/brel/brel_packet.h"

#include <limits>

namespace taliq::protocol {

namespace {

// This is 2^32 - 1, not 2^32, so the two parts are a quotient and a remainder, not the upper and
// lower 32 bits.
constexpr std::uint64_t kSplitDivisor = 0xFFFFFFFFu;

// High byte first: 0x1234 is written as 0x12, 0x34.
void PutU16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void PutU32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// The caller makes sure that four bytes exist from `at` on; nothing is checked here.
std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) {
        // Through unsigned char first: where char is signed, a byte 0xFF would widen to 0xFFFFFFFF
        // and overwrite the other bytes in the OR.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

}  // namespace

// The value is high * 0xFFFFFFFF + low. 5000000000 gives high 1 and low 705032705; anything below
// 4294967295 keeps high at 0.
BrelSplitValue SplitBrelValue(std::uint64_t value) {
    BrelSplitValue split;
    split.low = static_cast<std::uint32_t>(value % kSplitDivisor);
    split.high = static_cast<std::uint32_t>(value / kSplitDivisor);
    return split;
}

std::string EncodeBrelPacketHeader(const BrelPacketHeader& header) {
    std::string out;
    out.reserve(kBrelHeaderSize);
    PutU32(out, header.magic);
    PutU32(out, header.code);
    PutU32(out, header.reserved);
    PutU32(out, header.body_length);
    return out;
}

// Too short an input leaves the header untouched, but a wrong magic or a non-zero code is found
// after the fields were filled, so they can still be read when this returns false.
bool DecodeBrelPacketHeader(std::string_view bytes, BrelPacketHeader& header) {
    if (bytes.size() < kBrelHeaderSize) {
        return false;
    }
    header.magic = GetU32(bytes, 0);
    header.code = GetU32(bytes, 4);
    header.reserved = GetU32(bytes, 8);
    header.body_length = GetU32(bytes, 12);
    return header.magic == kBrelMagic && header.code == 0;
}

namespace {

// The request body up to the piece, whose length is given apart from the
// package; empty when a length does not fit its field.
std::string EncodeBodyBeforePiece(const BrelUploadDataRequestPackage& package,
                                  std::uint64_t piece_length) {
    constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
    // The casts below would cut a longer length silently: a key of 65536 bytes would be announced
    // as 0. Empty is a clear failure sign, since a valid body has at least 24 bytes.
    if (package.upload_key.size() > kU16Max || package.sha1.size() > kU16Max ||
        piece_length > std::numeric_limits<std::uint32_t>::max()) {
        return {};
    }
    BrelSplitValue size = SplitBrelValue(package.file_size);
    BrelSplitValue offset = SplitBrelValue(package.offset);
    std::string body;
    body.reserve(2 + package.upload_key.size() + 2 + package.sha1.size() + 20);
    PutU16(body, static_cast<std::uint16_t>(package.upload_key.size()));
    body += package.upload_key;
    PutU16(body, static_cast<std::uint16_t>(package.sha1.size()));
    body += package.sha1;
    // The order is fixed by the format: both low parts, the piece length, then both high parts.
    // The 20 bytes reserved above are these five numbers.
    PutU32(body, size.low);
    PutU32(body, offset.low);
    PutU32(body, static_cast<std::uint32_t>(piece_length));
    PutU32(body, size.high);
    PutU32(body, offset.high);
    return body;
}

}  // namespace

// The piece length is written into the body, but neither the piece nor a packet header is
// included.
std::string EncodeBrelUploadRequestBody(const BrelUploadDataRequestPackage& package) {
    return EncodeBodyBeforePiece(package, package.piece_data.size());
}

// piece_length goes into the packet, while reserve_piece only sets aside memory for a caller that
// appends the piece to the result.
std::string EncodeBrelUploadRequestHead(const BrelUploadDataRequestPackage& package,
                                        std::uint64_t piece_length,
                                        std::size_t reserve_piece) {
    std::string body = EncodeBodyBeforePiece(package, piece_length);
    if (body.empty()) {
        return {};
    }
    // The piece can fit 32 bits while the whole body does not: 4294967290 bytes plus 24 bytes of
    // fields are too many, so the sum is made in 64 bits and tested again.
    std::uint64_t body_length = body.size() + piece_length;
    if (body_length > std::numeric_limits<std::uint32_t>::max()) {
        return {};
    }
    BrelPacketHeader header;
    header.code = kBrelUploadCommand;
    header.body_length = static_cast<std::uint32_t>(body_length);
    std::string packet = EncodeBrelPacketHeader(header);
    packet.reserve(kBrelHeaderSize + body.size() + reserve_piece);
    packet += body;
    return packet;
}

std::string EncodeBrelUploadRequest(const std::shared_ptr<BrelUploadDataRequestPackage>& package) {
    if (!package) {
        return {};
    }
    // Reserving the full piece lets the append below work without moving the packet.
    std::string packet =
        EncodeBrelUploadRequestHead(*package, package->piece_data.size(), package->piece_data.size());
    if (packet.empty()) {
        return {};
    }
    packet += package->piece_data;
    return packet;
}

bool DecodeBrelUploadResponseBody(std::string_view body, BrelUploadDataResponsePackage& package) {
    // Needed before any byte is read: the second number starts at index 5 and reaches index 8. The
    // next offset is the first number minus the second, so 1000 and 200 give 800.
    if (body.size() < kBrelReplyBodyMinSize) {
        return false;
    }
    package.done = body[0] != 0;
    // Unsigned 32-bit difference, widened with a high part of 0.
    std::uint32_t next = GetU32(body, 1) - GetU32(body, 5);
    package.next_offset = next;
    return true;
}

std::shared_ptr<BrelUploadDataResponsePackage> DecodeBrelUploadResponse(std::string_view bytes) {
    BrelPacketHeader header;
    if (!DecodeBrelPacketHeader(bytes, header)) {
        return nullptr;
    }
    // 64-bit sum: a body length near 2^32 must not wrap.
    if (bytes.size() < kBrelHeaderSize + static_cast<std::uint64_t>(header.body_length)) {
        return nullptr;
    }
    auto package = std::make_shared<BrelUploadDataResponsePackage>();
    // Only the announced body is passed on, so bytes after it are ignored and cannot make a short
    // body look long enough.
    if (!DecodeBrelUploadResponseBody(bytes.substr(kBrelHeaderSize, header.body_length),
                                      *package)) {
        return nullptr;
    }
    return package;
}

}  // namespace taliq::protocol
