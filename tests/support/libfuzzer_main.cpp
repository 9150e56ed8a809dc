// The libFuzzer entry point of one fuzz target made by taliq_add_fuzz_target;
// FUZZ_ENTRY names its function.
#include "support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return taliq::fuzz::FUZZ_ENTRY(data, size);
}
