/*
 * Reads a four-part version number out of a 64-bit little-endian ELF file without loading or
 * running it. It goes from the file header to the section headers, then to their name table, and
 * looks there for the version section by name. Any malformed or short step ends in false, and
 * parts is written only once the record has passed its checks.
 */
#include "platform/system_info/version_record.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace taliq::platform {

namespace {

// A short read sets the stream's fail state, so false also covers a file that ends inside the
// value.
template <typename T>
bool ReadAt(std::ifstream& in, std::uint64_t offset, T& value) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&value), sizeof(value));
    return static_cast<bool>(in);
}

}  // namespace

bool ReadVersionRecord(const std::filesystem::path& file, std::array<std::uint16_t, 4>& parts) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    // The entry size must match because the headers are read straight into an array of that
    // struct. An index below the count also rules out a count of zero.
    if (!in || !ReadAt(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
        return false;
    }
    // Section headers are bounded by the 16-bit count; names by their table.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    in.read(reinterpret_cast<char*>(sections.data()),
            static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
    if (!in) {
        return false;
    }
    const auto& names = sections[header.e_shstrndx];
    constexpr std::uint64_t kMaxNames = 1 << 20;
    if (names.sh_size == 0 || names.sh_size > kMaxNames) {
        return false;
    }
    std::string name_table(names.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    in.read(name_table.data(), static_cast<std::streamsize>(name_table.size()));
    if (!in) {
        return false;
    }
    // The extra terminator stops strcmp inside the buffer when the table's last name has none.
    name_table.push_back('\0');
    for (const auto& section : sections) {
        // Offsets past the table are skipped before they are used as a pointer.
        if (section.sh_name >= names.sh_size ||
            std::strcmp(name_table.c_str() + section.sh_name, kVersionSectionName) != 0) {
            continue;
        }
        // One record; a section holding several (two definitions) is refused.
        if (section.sh_type != SHT_PROGBITS || section.sh_size != sizeof(VersionRecord)) {
            return false;
        }
        unsigned char raw[sizeof(VersionRecord)];
        in.seekg(static_cast<std::streamoff>(section.sh_offset));
        in.read(reinterpret_cast<char*>(raw), sizeof(raw));
        if (!in || std::memcmp(raw, kVersionMagic, sizeof(kVersionMagic)) != 0) {
            return false;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t at = sizeof(kVersionMagic) + 2 * i;
            // Each part is stored low byte first: bytes 2 and 1 give 2 + 256 = 258.
            parts[i] = static_cast<std::uint16_t>(raw[at] | (raw[at + 1] << 8));
        }
        return true;
    }
    return false;
}

}  // namespace taliq::platform
