#pragma once

// A tiny hand-written protobuf wire writer, so that test bodies do not come
// from the generated code under test.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace taliq::test::wire {

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

inline std::string Varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// Field `number` as a varint.
inline std::string VarintField(int number, std::uint64_t value) {
    return Varint(static_cast<std::uint64_t>(number) << 3) + Varint(value);
}

// Field `number` as a length-delimited value (bytes, string or message).
inline std::string LengthField(int number, const std::string& payload) {
    return Varint((static_cast<std::uint64_t>(number) << 3) | 2) + Varint(payload.size()) + payload;
}

// A complete result record: errCode 0, empty message.
inline std::string OkResult() {
    return LengthField(1, Bytes({0x08, 0x00, 0x12, 0x00}));
}

// A wrapper with a complete result and the given data message.
inline std::string Wrapper(const std::string& data) {
    return OkResult() + LengthField(2, data);
}

inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

}  // namespace taliq::test::wire
