#pragma once

// Replays fuzz seed corpora in the normal build, so every test run feeds the
// seeds to the same entry functions the fuzzers call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>

namespace taliq::test {

using FuzzEntry = int (*)(const uint8_t*, size_t);

// One fuzz target: its corpus sub-folder and its entry function.
struct CorpusTarget {
    const char* folder;
    FuzzEntry entry;
};

inline void PrintTo(const CorpusTarget& target, std::ostream* out) {
    *out << target.folder;
}

// Feeds every regular file of the folder, then the empty input, to the entry;
// each must return 0, and the folder must hold at least one seed.
void ReplayCorpus(const std::filesystem::path& folder, FuzzEntry entry);

}  // namespace taliq::test
