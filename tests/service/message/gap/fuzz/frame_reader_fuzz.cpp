#include <cstdlib>
#include <vector>

#include "fuzz_entries.h"
#include "service/message/gap/gap_frame.h"

namespace gapfuzz {

// Input: one byte that sets the piece size (1 to 256) and a small frame limit
// (its high bit), then the stream. The stream is fed in pieces; every frame
// handed out must be within the limit, and the bytes handed out plus those
// still held must add up to what was fed.
int frameReaderOne(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = static_cast<size_t>(data[0] & 0x7F) * 2 + 1;
    const size_t limit = (data[0] & 0x80) ? 64 : taliq::gap::kGapMaxFrameLength;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;
    taliq::gap::GapFrameReader reader(limit);
    size_t handed_out = 0;
    bool too_large = false;
    std::vector<uint8_t> frame;
    for (size_t at = 0; at < length && !too_large; at += piece) {
        size_t count = length - at < piece ? length - at : piece;
        std::vector<uint8_t> chunk(stream + at, stream + at + count);
        if (!reader.Feed(chunk.data(), chunk.size()))
            std::abort();
        for (;;) {
            auto status = reader.Next(frame);
            if (status == taliq::gap::GapFrameReader::Status::kFrame) {
                if (frame.size() > limit)
                    std::abort();
                handed_out += taliq::gap::kGapFramePrefixLength + frame.size();
                continue;
            }
            too_large = status == taliq::gap::GapFrameReader::Status::kTooLarge;
            break;
        }
        if (!too_large && handed_out + reader.Pending() != at + count)
            std::abort();
    }
    return 0;
}

}  // namespace gapfuzz
