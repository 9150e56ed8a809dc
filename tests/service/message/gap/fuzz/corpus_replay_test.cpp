// Feeds every file of the seed corpora to its fuzz entry function, so the
// normal build runs them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz_entries.h"
#include "support/corpus_replay.h"

namespace {

class CorpusReplay : public ::testing::TestWithParam<taliq::test::CorpusTarget> {};

TEST_P(CorpusReplay, EverySeedRunsClean) {
    taliq::test::ReplayCorpus(std::filesystem::path(GAP_FUZZ_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Gap, CorpusReplay,
    ::testing::Values(taliq::test::CorpusTarget{"packet_decoder", &gapfuzz::packetDecoderOne},
                      taliq::test::CorpusTarget{"frame_reader", &gapfuzz::frameReaderOne}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
