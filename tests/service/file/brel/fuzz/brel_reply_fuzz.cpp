// The Brel upload reply: the input is the answer body the uploader decodes.
#include <string_view>

#include "service/file/brel/brel_packet.h"
#include "support/fuzz_entry.h"

namespace taliq::fuzz {

// Feeds any bytes to the two decoders and checks that their answers agree. A reply may come out
// only if the header was accepted, its body length reaches the minimum and the input holds that
// many bytes after the header; a refusal needs one of these to fail.
int brelReplyOne(const uint8_t* data, size_t size) {
    using namespace taliq::protocol;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    BrelPacketHeader header;
    const bool header_ok = DecodeBrelPacketHeader(bytes, header);
    // Checked for refused headers too, so the decoder must fill the fields even when it refuses.
    if (size >= kBrelHeaderSize) {
        Require(EncodeBrelPacketHeader(header) == bytes.substr(0, kBrelHeaderSize),
                "a header does not encode back to its bytes");
    }
    const auto reply = DecodeBrelUploadResponse(bytes);
    if (reply) {
        Require(header_ok, "a reply decoded from a refused header");
        Require(header.body_length >= kBrelReplyBodyMinSize &&
                    size - kBrelHeaderSize >= header.body_length,
                "a reply decoded past its bytes");
        Require(reply->next_offset <= 0xFFFFFFFFu, "a next offset wider than its field");
    } else {
        Require(!header_ok || header.body_length < kBrelReplyBodyMinSize ||
                    size - kBrelHeaderSize < header.body_length,
                "a whole reply refused");
    }
    return 0;
}

}  // namespace taliq::fuzz
