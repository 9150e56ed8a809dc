#include "common/kelto_sdk/wire_frame.h"

#include <sys/socket.h>

#include <cerrno>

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

namespace {

bool ReadExact(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t count = ::recv(fd, data + got, size - got, 0);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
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
    if (!EncodeFrame(message, bytes)) {
        return false;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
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

bool ReadFrame(int fd, google::protobuf::MessageLite& message, std::string& buffer) {
    unsigned char header[kFrameHeaderSize];
    std::uint32_t length = 0;
    if (!ReadExact(fd, reinterpret_cast<char*>(header), sizeof(header)) ||
        !DecodeFrameLength(header, length)) {
        return false;
    }
    buffer.resize(length);
    if (length > 0 && !ReadExact(fd, buffer.data(), length)) {
        return false;
    }
    return message.ParseFromString(buffer);
}

}  // namespace taliq::platform::kelto
