#pragma once

// Fuzz entry functions: each takes one input and returns 0, and aborts on a
// broken invariant. libFuzzer drives them under clang; the replay test feeds
// them the seed corpora in the normal build.

#include <cstddef>
#include <cstdint>

namespace cdnfuzz {

int aesDecryptOne(const uint8_t* data, size_t size);
int httpParserOne(const uint8_t* data, size_t size);
int fieldDecoderOne(const uint8_t* data, size_t size);
int ruleParserOne(const uint8_t* data, size_t size);

}  // namespace cdnfuzz
