/*
 * Builds integers from single bytes and takes them apart with shifts, so neither the host's byte
 * order nor the pointer's alignment matters.
 */
#pragma once

// Big-endian integers of the GAP wire. Callers check the bounds first.

#include <cstddef>
#include <cstdint>

namespace taliq::gap {

inline std::uint16_t ReadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t ReadBe32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The high half comes first, at p, and the low half at p + 4.
inline std::uint64_t ReadBe64(const std::uint8_t* p) {
    return (std::uint64_t{ReadBe32(p)} << 32) | ReadBe32(p + 4);
}

inline void WriteBe16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

inline void WriteBe32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

inline void WriteBe64(std::uint8_t* p, std::uint64_t value) {
    WriteBe32(p, static_cast<std::uint32_t>(value >> 32));
    WriteBe32(p + 4, static_cast<std::uint32_t>(value));
}

// The 8-bit sum of the bytes (modulo 256).
inline std::uint8_t Checksum8(const std::uint8_t* p, std::size_t n) {
    // The cast drops the carry: 0xFF plus 0x02 gives 0x01. No bytes give 0.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum = static_cast<std::uint8_t>(sum + p[i]);
    }
    return sum;
}

}  // namespace taliq::gap
