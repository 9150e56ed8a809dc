#pragma once

// The Brel upload packet: a 16-byte big-endian header (magic, command or
// result, a reserved word, body length) and the body. A request body carries
// the upload key, the file's SHA-1, the five 32-bit position fields and one
// piece of the file; a reply body says whether the server holds the whole file
// and where the next piece starts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace taliq::protocol {

inline constexpr std::uint32_t kBrelMagic = 0xABCD9876u;
inline constexpr std::uint32_t kBrelUploadCommand = 1007;
inline constexpr std::size_t kBrelHeaderSize = 16;
// Done flag and the two words whose difference is the next offset; more bytes
// are ignored.
inline constexpr std::size_t kBrelReplyBodyMinSize = 9;
// The largest piece one packet carries.
inline constexpr std::uint64_t kBrelMaxPieceSize = 0x80000;

struct BrelPacketHeader {
    std::uint32_t magic = kBrelMagic;
    // A request's command, or a reply's result (0 for success).
    std::uint32_t code = 0;
    std::uint32_t reserved = 0;
    std::uint32_t body_length = 0;
};

struct BrelUploadDataRequestPackage {
    std::string upload_key;
    // The 20 raw digest bytes of the whole file.
    std::string sha1;
    std::uint64_t file_size = 0;
    std::uint64_t offset = 0;
    std::string piece_data;
};

struct BrelUploadDataResponsePackage {
    bool done = false;
    std::uint64_t next_offset = 0;
};

// A 64-bit value as the packet's low and high words. The divisor is 0xFFFFFFFF,
// not 2^32, as the server reads them; below 0xFFFFFFFF it is the plain split.
struct BrelSplitValue {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};
BrelSplitValue SplitBrelValue(std::uint64_t value);

std::string EncodeBrelPacketHeader(const BrelPacketHeader& header);
// False when there are fewer than 16 bytes, the magic is wrong or the second
// word (a reply's result) is not 0. `header` is filled in every case where 16
// bytes were there.
bool DecodeBrelPacketHeader(std::string_view bytes, BrelPacketHeader& header);

// The request body without the piece's bytes; empty when a length does not
// fit its field (key or digest over 0xFFFF bytes, piece over 0xFFFFFFFF).
std::string EncodeBrelUploadRequestBody(const BrelUploadDataRequestPackage& package);
// Header and body up to the piece, for a piece of `piece_length` bytes that
// the caller appends (room for `reserve_piece` of them is reserved): the
// packet is then made in one buffer. Empty when the body cannot be made.
std::string EncodeBrelUploadRequestHead(const BrelUploadDataRequestPackage& package,
                                        std::uint64_t piece_length, std::size_t reserve_piece = 0);
// Header and body with the piece appended; empty when the body cannot be made.
std::string EncodeBrelUploadRequest(const std::shared_ptr<BrelUploadDataRequestPackage>& package);

// False for a body shorter than 9 bytes.
bool DecodeBrelUploadResponseBody(std::string_view body, BrelUploadDataResponsePackage& package);
// Null for fewer than 16 bytes, a header that does not decode, fewer bytes
// than the header announces, or a body that does not decode. Bytes beyond the
// announced body are ignored.
std::shared_ptr<BrelUploadDataResponsePackage> DecodeBrelUploadResponse(std::string_view bytes);

}  // namespace taliq::protocol
