#pragma once

// Fuzz entry of the KELTO SDK stand-in: takes one input and returns 0, and
// aborts on a broken invariant (the sanitizers catch the rest).

#include <cstddef>
#include <cstdint>

namespace keltofuzz {

int serverFramesOne(const uint8_t* data, size_t size);

}  // namespace keltofuzz
