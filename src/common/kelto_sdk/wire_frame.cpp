#include "common/kelto_sdk/wire_frame.h"

#include <google/protobuf/message_lite.h>

namespace taliq::platform::kelto {

bool EncodeFrame(const google::protobuf::MessageLite& message, std::string& frame) {
    const std::size_t size = message.ByteSizeLong();
    if (size > kMaxFrameLength) {
        return false;
    }
    frame.resize(kFrameHeaderSize);
    frame[0] = static_cast<char>((size >> 24) & 0xFF);
    frame[1] = static_cast<char>((size >> 16) & 0xFF);
    frame[2] = static_cast<char>((size >> 8) & 0xFF);
    frame[3] = static_cast<char>(size & 0xFF);
    return message.AppendToString(&frame);
}

bool DecodeFrameLength(const unsigned char* header, std::uint32_t& length) {
    length = (static_cast<std::uint32_t>(header[0]) << 24) |
             (static_cast<std::uint32_t>(header[1]) << 16) |
             (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
    return length <= kMaxFrameLength;
}

}  // namespace taliq::platform::kelto
