// The libFuzzer entry point of one fuzz target; FUZZ_ENTRY names its function.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return gapfuzz::FUZZ_ENTRY(data, size);
}
