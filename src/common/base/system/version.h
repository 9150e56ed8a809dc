#pragma once

// Version and identity texts of the program and the machine.

#include <cstdint>
#include <filesystem>
#include <string>

namespace taliq::base {

// Reads the version record built into an executable file (see version_record.h).
// On success stores the four parts into the outputs that are not null and
// returns true; without a record returns false and leaves the outputs alone.
bool GetFileVersion(const std::filesystem::path& path, std::uint16_t* major = nullptr,
                    std::uint16_t* minor = nullptr, std::uint16_t* build = nullptr,
                    std::uint16_t* revision = nullptr);

// The running program's version "a.b.c.d", e.g. "1.0.2.55"; "0.0.0.0" when it
// carries no version record.
std::string GetModuleVersion();

// The kernel's major and minor version, e.g. "6.1"; "" when unknown.
std::string GetOsVersion();

// The distribution channel: the first line of the file "Channel" in the
// program folder, trimmed; "" when the file is missing or empty.
std::string ReadChannel();
// The same for a given file.
std::string ReadChannelFile(const std::filesystem::path& file);

// True when the environment holds "EnableKeltoTaliqPluginTestDomain" with a
// value that begins with "True" (exact case; a longer variable name that begins
// with it counts too). The callers then use the test hosts.
bool IsTestDomainEnabled();

}  // namespace taliq::base
