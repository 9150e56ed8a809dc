#pragma once

// The entry function of a fuzz target made by taliq_add_fuzz_target: it takes
// one input, returns 0 and aborts on a broken invariant. libFuzzer drives it
// under clang; the target's replay test feeds it the seed corpus in every build.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace taliq::fuzz {

int FUZZ_ENTRY(const uint8_t* data, size_t size);

// Aborts with the broken invariant's text, so the fuzzer keeps the input.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace taliq::fuzz
