#pragma once

// Frames of the GAP stream: a 4-byte big-endian length, then that many bytes
// of ciphertext. A length over the limit (1 MiB by default) is a protocol
// error: the connection that sent it is to be dropped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/message/gap/buffer_pool.h"

namespace taliq::gap {

inline constexpr std::size_t kGapFramePrefixLength = 4;
inline constexpr std::size_t kGapMaxFrameLength = std::size_t{1} << 20;
// What the buffers are cut back to after a large frame.
inline constexpr std::size_t kGapBufferReserve = 8192;

// Appends the prefix and the bytes. False, with `out` unchanged, when the
// length is over kGapMaxFrameLength or the buffer cannot grow.
bool AppendGapFrame(HIBufferPool& out, const std::uint8_t* bytes, std::size_t length);

// Cuts a received byte stream into frames. Bytes arrive in pieces of any size
// (Feed); Next hands out each complete frame once. Nothing is reserved for a
// frame beyond the bytes that actually arrived. One thread.
class GapFrameReader {
public:
    enum class Status {
        kFrame,     // `frame` holds the next frame's bytes
        kNeedMore,  // no complete frame yet
        kTooLarge,  // the announced length is over the limit; stays so until Reset
    };

    explicit GapFrameReader(std::size_t max_frame_length = kGapMaxFrameLength);

    // False when the buffer cannot grow (the bytes are not kept).
    bool Feed(const std::uint8_t* bytes, std::size_t length);
    Status Next(std::vector<std::uint8_t>& frame);
    // Forgets everything held (a new connection).
    void Reset();

    // Bytes held that are not yet handed out.
    std::size_t Pending() const { return buffer_.Length() - read_; }
    std::size_t max_frame_length() const { return max_frame_length_; }

private:
    void Compact();

    std::size_t max_frame_length_;
    HIDefaultPool buffer_;
    std::size_t read_ = 0;
    bool too_large_ = false;
};

}  // namespace taliq::gap
