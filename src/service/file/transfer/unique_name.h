#pragma once

// Names that no other transfer shares: task keys, per-item folders and
// partial copies.

#include <filesystem>
#include <string>
#include <system_error>

namespace taliq::logic {

// A fresh random UUID in its 36-character lower-case text form.
std::string MakeUuidText();

// Creates a new folder (0700) with a random name inside `parent`, which is
// created first when missing. Empty path and `error` set on failure.
std::filesystem::path CreateUniqueFolder(const std::filesystem::path& parent,
                                         std::error_code& error);

}  // namespace taliq::logic
