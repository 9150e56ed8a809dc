#pragma once

// Bytes of the CDN wire written apart from the library's encoder, so golden
// inputs do not share a fault with the code they check.

#include <cstdint>
#include <string>

namespace cdntest {

// A 32-bit number in network order, as the wire carries lengths and numbers.
inline std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace cdntest
