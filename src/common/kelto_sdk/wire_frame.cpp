/*
 * Packs protobuf messages into length-prefixed frames and moves them over a stream socket. Sending
 * encodes a frame into one string and loops until the socket has taken it all. Receiving fills the
 * caller's FrameBuffer up to the header, then up to the whole body, and parses in place. Bytes
 * between start and end are received but not yet consumed; they may already belong to the next
 * frame, so a socket must keep the same buffer from read to read.
 */
#include "common/kelto_sdk/wire_frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <google/protobuf/message_lite.h>

namespace taliq::platform::kelto {

bool EncodeFrame(const google::protobuf::MessageLite& message, std::string& frame) {
    frame.clear();
    return AppendFrame(message, frame);
}

// The bound is checked before anything is appended, so an oversized message leaves the frames
// already collected as they were.
bool AppendFrame(const google::protobuf::MessageLite& message, std::string& frames) {
    const std::size_t size = message.ByteSizeLong();
    if (size > kMaxFrameLength) {
        return false;
    }
    // Highest byte first: a size of 300 (0x12C) gives 00 00 01 2C.
    const char header[kFrameHeaderSize] = {
        static_cast<char>((size >> 24) & 0xFF), static_cast<char>((size >> 16) & 0xFF),
        static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    frames.append(header, sizeof(header));
    return message.AppendToString(&frames);
}

bool DecodeFrameLength(const unsigned char* header, std::uint32_t& length) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
    // not fit once shifted by 24.
    length = (static_cast<std::uint32_t>(header[0]) << 24) |
             (static_cast<std::uint32_t>(header[1]) << 16) |
             (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
    return length <= kMaxFrameLength;
}

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Until `need` bytes wait in the buffer.
bool Fill(int fd, FrameBuffer& buffer, std::size_t need) {
    while (buffer.end - buffer.start < need) {
        // Unread bytes move to the front so that `need` counts from offset 0. With start 100, end
        // 102 and need 4, two bytes move and the next receive lands at offset 2.
        if (buffer.start > 0) {
            std::memmove(buffer.bytes.data(), buffer.bytes.data() + buffer.start,
                         buffer.end - buffer.start);
            buffer.end -= buffer.start;
            buffer.start = 0;
        }
        const std::size_t size = std::max(need, kReadChunk);
        if (buffer.bytes.size() < size) {
            buffer.bytes.resize(size);
        }
        // There is room here, since end is below need, so a count of 0 means the peer closed the
        // stream and not a full buffer.
        const ssize_t count =
            ::recv(fd, buffer.bytes.data() + buffer.end, buffer.bytes.size() - buffer.end, 0);
        if (count > 0) {
            buffer.end += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WriteFrame(int fd, const google::protobuf::MessageLite& message) {
    std::string bytes;
    return EncodeFrame(message, bytes) && WriteBytes(fd, bytes);
}

bool WriteBytes(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process. The socket may take only part of the bytes, hence the
        // loop.
        const ssize_t written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

bool ReadFrame(int fd, google::protobuf::MessageLite& message, FrameBuffer& buffer) {
    std::uint32_t length = 0;
    if (!Fill(fd, buffer, kFrameHeaderSize) ||
        !DecodeFrameLength(reinterpret_cast<const unsigned char*>(buffer.bytes.data() + buffer.start),
                           length) ||
        !Fill(fd, buffer, kFrameHeaderSize + length)) {
        return false;
    }
    // The position is taken from start again because the second Fill may have moved the frame.
    const bool parsed = message.ParseFromArray(buffer.bytes.data() + buffer.start + kFrameHeaderSize,
                                               static_cast<int>(length));
    // The frame is consumed even if it did not parse, which keeps start on a frame boundary.
    buffer.start += kFrameHeaderSize + length;
    if (buffer.start == buffer.end) {
        buffer.start = buffer.end = 0;
        // A large frame's room is not kept.
        if (buffer.bytes.size() > kReadChunk) {
            // Swapping frees the memory, where a smaller resize would keep the capacity. Nothing
            // unread is lost, as the buffer is empty here.
            std::vector<char>(kReadChunk).swap(buffer.bytes);
        }
    }
    return parsed;
}

}  // namespace taliq::platform::kelto
