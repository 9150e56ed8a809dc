#pragma once

// Fuzz entry functions of the GAP decoders: each takes one input and returns
// 0, and aborts on a broken invariant. libFuzzer drives them under clang; the
// replay test feeds them the seed corpora in the normal build.

#include <cstddef>
#include <cstdint>

namespace gapfuzz {

int packetDecoderOne(const uint8_t* data, size_t size);
int frameReaderOne(const uint8_t* data, size_t size);

}  // namespace gapfuzz
