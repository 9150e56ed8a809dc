// Replays the seed corpus of one fuzz target made by taliq_add_fuzz_target, so
// every build feeds the seeds to the function the fuzzer calls.
#include <gtest/gtest.h>

#include "support/corpus_replay.h"
#include "support/fuzz_entry.h"

namespace {

TEST(FUZZ_SUITE, EverySeedRunsClean) {
    taliq::test::ReplayCorpus(FUZZ_CORPUS_DIR, &taliq::fuzz::FUZZ_ENTRY);
}

}  // namespace
