#pragma once

// AES-128 over whole buffers, each 16-byte block on its own (ECB). The key is
// the first 16 bytes given, a shorter key padded with zero bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pbc::cdn {

constexpr int kAesOk = 0;
constexpr int kAesBadArguments = -1;
constexpr int kAesBadKey = -2;
constexpr int kAesBadPadding = -3;

// With `pad`, PKCS#7 padding (1 to 16 bytes) is added; without it the input
// must be whole blocks.
int aesEcbEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* input, size_t inputLength,
                  bool pad, std::vector<uint8_t>* output);

// With `lastBlock`, the final byte gives the padding count (1 to 16), which is
// taken off the output.
int aesEcbDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* input, size_t inputLength,
                  bool lastBlock, std::vector<uint8_t>* output);

}  // namespace pbc::cdn
