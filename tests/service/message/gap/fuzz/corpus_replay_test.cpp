// Feeds every file of the seed corpora to its fuzz entry function, so the
// normal build runs them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_entries.h"

namespace {

struct Target {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
};

void PrintTo(const Target& target, std::ostream* out) {
    *out << target.folder;
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySeedRunsClean) {
    std::filesystem::path folder = std::filesystem::path(GAP_FUZZ_CORPUS_DIR) / GetParam().folder;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
        ++files;
    }
    EXPECT_GT(files, 0u);
    // The empty input too.
    EXPECT_EQ(GetParam().entry(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Gap, CorpusReplay,
                         ::testing::Values(Target{"packet_decoder", &gapfuzz::packetDecoderOne},
                                           Target{"frame_reader", &gapfuzz::frameReaderOne}),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
