#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "service/message/gap/gap_packet.h"
#include "service/message/gap/gap_session_codec.h"

namespace gapfuzz {

namespace {

// A fixed session key (halves differ) for the ciphertext path.
const std::string kKey = "0123456789ABCDEFfedcba9876543210";

void Check(int code, const std::unique_ptr<taliq::gap::GAPPacket>& packet, size_t plain_size) {
    if (code != 0) {
        if (packet)
            std::abort();
        return;
    }
    if (!packet)
        return;
    if (packet->GetType() == taliq::gap::kNotifyReqType) {
        const auto& items = static_cast<taliq::gap::NotifyReq&>(*packet).items();
        size_t bytes = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            bytes += taliq::gap::kNotifyItemHeaderLength + items[i].payload.size();
            if (i > 0 && items[i - 1].sequence > items[i].sequence)
                std::abort();
        }
        // Nothing decoded beyond the plaintext.
        if (bytes + (items.empty() ? 0 : 2 + taliq::gap::kSessionHeaderLength) > plain_size)
            std::abort();
    }
}

}  // namespace

// Input: one mode byte, then either a plaintext packet (even mode) or a
// ciphertext decrypted under a fixed session key first (odd mode).
int packetDecoderOne(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool cipher = (data[0] & 1) != 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    std::unique_ptr<taliq::gap::GAPPacket> packet;
    if (!cipher) {
        // A copy of exactly the plaintext, so the sanitizer sees any read past it.
        std::vector<uint8_t> plain(body, body + length);
        int code = taliq::gap::GAPSessionCodec::DecodePlaintext(plain.data(), plain.size(), packet);
        Check(code, packet, plain.size());
        return 0;
    }
    taliq::gap::GAPSessionCodec codec("unused");
    codec.SetKey(kKey);
    std::vector<uint8_t> input(body, body + length);
    int code = codec.Decode(input.data(), input.size(), packet);
    Check(code, packet, length);
    return 0;
}

}  // namespace gapfuzz
