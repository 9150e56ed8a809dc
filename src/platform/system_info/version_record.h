#pragma once

// The program version built into an executable: a record in the ELF section
// "taliq_version" (magic "KTQVERS", then four 16-bit parts, little-endian).
// A program carries it by compiling TALIQ_DEFINE_VERSION_RECORD once.

#include <array>
#include <cstdint>
#include <filesystem>

namespace taliq::platform {

inline constexpr const char* kVersionSectionName = "taliq_version";
inline constexpr char kVersionMagic[8] = "KTQVERS";

struct VersionRecord {
    char magic[8];
    std::uint16_t parts[4];
};

// Reads the record from an executable file. False when the file is not an ELF
// file or holds no valid record.
bool ReadVersionRecord(const std::filesystem::path& file, std::array<std::uint16_t, 4>& parts);

}  // namespace taliq::platform

#define TALIQ_DEFINE_VERSION_RECORD(a, b, c, d)                     \
    extern "C" __attribute__((used, section("taliq_version")))      \
    const ::taliq::platform::VersionRecord taliq_version_record = { \
        {'K', 'T', 'Q', 'V', 'E', 'R', 'S', '\0'}, {(a), (b), (c), (d)}}
