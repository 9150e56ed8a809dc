// The libFuzzer entry point of the KELTO reader's fuzz target.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return keltofuzz::serverFramesOne(data, size);
}
