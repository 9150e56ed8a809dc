#pragma once

// Where a download lands. The name comes from a Taliq message, so it is
// outside input: only its last component is used, and a name that is empty,
// "." or "..", or holds a control character (bidirectional controls included),
// is replaced; the name is cut to
// what a file system takes. Each download gets a new folder of its own, so two
// files of the same name never meet and nothing is ever overwritten.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::logic {

// The name used when the message's own cannot be.
inline constexpr const char* kDefaultDownloadName = "file";
// Bytes; longer names are cut at a character boundary.
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

std::string SafeDownloadName(std::string_view name);

// <download folder>/<new folder>/<safe name>; empty and `error` set when no
// folder could be made.
std::filesystem::path MakeDownloadTarget(const std::filesystem::path& download_dir,
                                         std::string_view name, std::error_code& error);

}  // namespace taliq::logic
