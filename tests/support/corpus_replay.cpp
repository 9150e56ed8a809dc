/*
 * Loads each seed whole and runs the entry on it in the test's own process; a wrong result is
 * reported with the seed's path, and the remaining seeds still run.
 */
#include "support/corpus_replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace taliq::test {

void ReplayCorpus(const std::filesystem::path& folder, FuzzEntry entry) {
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (!item.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(item.path().string());
        std::ifstream in(item.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
        ++files;
    }
    EXPECT_GT(files, 0u);
    // The empty input is a null pointer with size 0, so an entry must not read its data before
    // looking at the size.
    EXPECT_EQ(entry(nullptr, 0), 0);
}

}  // namespace taliq::test
