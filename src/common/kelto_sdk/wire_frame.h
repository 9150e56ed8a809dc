#pragma once

// Framing of the KELTO SDK protocol: a 4-byte big-endian length, then that many
// bytes of one protobuf message (kelto_wire.proto). Shared by the SDK stand-in
// and the test peer.

#include <cstdint>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace taliq::platform::kelto {

inline constexpr std::size_t kFrameHeaderSize = 4;
// A frame longer than this is a protocol error: the reader drops the connection
// before it allocates anything.
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// The header and the serialised message; false when the message is over the
// bound or does not serialise.
bool EncodeFrame(const google::protobuf::MessageLite& message, std::string& frame);

// The body length announced by a header; false when it is over the bound.
bool DecodeFrameLength(const unsigned char* header, std::uint32_t& length);

// The frame of `message` appended to `frames`; false as EncodeFrame.
bool AppendFrame(const google::protobuf::MessageLite& message, std::string& frames);

// One whole frame written to the socket `fd` (the caller keeps writers apart);
// false when it does not encode or the socket fails.
bool WriteFrame(int fd, const google::protobuf::MessageLite& message);

// All of `bytes` (whole frames) written to the socket `fd`; false when the
// socket fails.
bool WriteBytes(int fd, const std::string& bytes);

// What a reader has read from its socket and not yet taken as frames: one per
// connection, kept from one ReadFrame to the next.
struct FrameBuffer {
    std::vector<char> bytes;
    std::size_t start = 0;
    std::size_t end = 0;
};

// The next frame read from the socket `fd` into `message`; false at the end of
// the stream, on a socket error, on a frame over the bound or one that does
// not parse. Reads what the socket has, up to 16 KiB (a larger frame: its
// size), so a burst of frames costs one read, not two per frame.
bool ReadFrame(int fd, google::protobuf::MessageLite& message, FrameBuffer& buffer);

}  // namespace taliq::platform::kelto
