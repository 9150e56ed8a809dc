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
    taliq::test::ReplayCorpus(std::filesystem::path(CDN_FUZZ_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Cdn, CorpusReplay,
    ::testing::Values(taliq::test::CorpusTarget{"aes_decrypt", &cdnfuzz::aesDecryptOne},
                      taliq::test::CorpusTarget{"http_parser", &cdnfuzz::httpParserOne},
                      taliq::test::CorpusTarget{"field_decoder", &cdnfuzz::fieldDecoderOne},
                      taliq::test::CorpusTarget{"rule_parser", &cdnfuzz::ruleParserOne}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
