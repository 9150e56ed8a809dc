// Feeds every seed of the corpus to the fuzz entry, so the normal build runs
// them too.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz_entries.h"
#include "support/corpus_replay.h"

namespace {

TEST(KeltoCorpusReplay, EveryServerFramesSeedRunsClean) {
    taliq::test::ReplayCorpus(std::filesystem::path(KELTO_FUZZ_CORPUS_DIR) / "server_frames",
                              &keltofuzz::serverFramesOne);
}

}  // namespace
