/*
 * Adds the length prefix to outgoing frames and cuts the incoming stream back into frames. Feed
 * appends raw bytes, Next advances read_ past each complete frame without moving data, and the
 * following Feed moves the unread rest to the front, so the cost is one move per chunk rather than
 * per frame.
 */
#include "service/message/gap/gap_frame.h"

#include <cstring>

#include "service/message/gap/byte_order.h"

namespace taliq::gap {

bool AppendGapFrame(HIBufferPool& out, const std::uint8_t* bytes, std::size_t length) {
    if (length > kGapMaxFrameLength || (bytes == nullptr && length > 0)) {
        return false;
    }
    const std::size_t start = out.Length();
    std::uint8_t prefix[kGapFramePrefixLength];
    WriteBe32(prefix, static_cast<std::uint32_t>(length));
    if (!out.Reserve(kGapFramePrefixLength + length) || !out.Append(prefix, sizeof prefix) ||
        !out.Append(bytes, length)) {
        // Cuts off a prefix already written; left in place, it would be taken as the start of a
        // frame and shift the rest of the stream.
        out.SetLength(start);
        return false;
    }
    return true;
}

GapFrameReader::GapFrameReader(std::size_t max_frame_length) : max_frame_length_(max_frame_length) {
    buffer_.Reserve(kGapBufferReserve);
}

bool GapFrameReader::Feed(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) {
        return true;
    }
    if (bytes == nullptr) {
        return false;
    }
    Compact();
    return buffer_.Append(bytes, length);
}

GapFrameReader::Status GapFrameReader::Next(std::vector<std::uint8_t>& frame) {
    frame.clear();
    if (too_large_) {
        return Status::kTooLarge;
    }
    const std::size_t available = Pending();
    if (available < kGapFramePrefixLength) {
        return Status::kNeedMore;
    }
    const std::uint8_t* at = buffer_.Data() + read_;
    const std::size_t length = ReadBe32(at);
    if (length > max_frame_length_) {
        // Latched because the frame boundary is lost: nothing after this prefix can be cut
        // reliably.
        too_large_ = true;
        return Status::kTooLarge;
    }
    // With a prefix of 00 00 01 2C (300) and 200 bytes held, 196 < 300, so it waits. The prefix
    // check above keeps the subtraction from wrapping.
    if (available - kGapFramePrefixLength < length) {
        return Status::kNeedMore;
    }
    frame.assign(at + kGapFramePrefixLength, at + kGapFramePrefixLength + length);
    read_ += kGapFramePrefixLength + length;
    if (read_ == buffer_.Length()) {
        read_ = 0;
        buffer_.Clear();
        if (buffer_.Capacity() > kGapBufferReserve) {
            buffer_.Release();
            buffer_.Reserve(kGapBufferReserve);
        }
    }
    return Status::kFrame;
}

void GapFrameReader::Reset() {
    read_ = 0;
    too_large_ = false;
    buffer_.Release();
    buffer_.Reserve(kGapBufferReserve);
}

void GapFrameReader::Compact() {
    if (read_ == 0) {
        return;
    }
    const std::size_t pending = Pending();
    if (pending > 0) {
        std::memmove(buffer_.Data(), buffer_.Data() + read_, pending);
    }
    buffer_.SetLength(pending);
    read_ = 0;
}

}  // namespace taliq::gap
