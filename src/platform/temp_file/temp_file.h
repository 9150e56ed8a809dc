#pragma once

// Temporary and private files. Files that may hold secrets are made 0600 in
// folders made 0700, and written whole through a temporary file that is renamed
// over the target, so a reader sees the old or the new content, never a part.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::platform {

// A new, empty, uniquely named file "<6 random characters><suffix>" (mode 0600)
// in `folder`, which must exist. Empty path and `error` set on failure.
std::filesystem::path CreateUniqueFile(const std::filesystem::path& folder, std::string_view suffix,
                                       std::error_code& error);

// A new, empty, uniquely named folder "<prefix><6 random characters>" (mode
// 0700) in `folder`, which must exist. Empty path and `error` set on failure.
std::filesystem::path CreateUniqueFolder(const std::filesystem::path& folder,
                                         std::string_view prefix, std::error_code& error);
// Renames `from` to `to` only when nothing is at `to` (std::errc::file_exists
// otherwise); never across file systems.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& error);
// Creates `folder` and its missing parents, the ones it makes 0700. Folders
// that exist keep their mode. True when the folder exists afterwards.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& error);

// Writes `content` into `temp` (created or truncated, mode 0600, not through a
// symbolic link), flushes it to disk and renames it over `target`. On failure
// `target` keeps its previous content; `temp` may stay behind.
bool WritePrivateFile(const std::filesystem::path& target, const std::filesystem::path& temp,
                      std::string_view content, std::error_code& error);

// The same with another file mode (for shared state such as the registry).
bool WriteFileAtomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view content, unsigned mode, std::error_code& error);

// Reads a whole regular file of at most `max_size` bytes into `content`.
// Fails with std::errc::no_such_file_or_directory when nothing is there (also
// for a link that leads nowhere), std::errc::is_a_directory for a folder,
// std::errc::invalid_argument for anything else that is not a regular file and
// std::errc::file_too_large when the file is larger, without reading it.
bool ReadSmallFile(const std::filesystem::path& file, std::uintmax_t max_size, std::string& content,
                   std::error_code& error);

// Renames `file` to a name beside it that nothing has yet:
// "<file><suffix>", then "<file><suffix>.1", ".2", ... Returns the new path,
// or an empty path with `error` set.
std::filesystem::path MoveAside(const std::filesystem::path& file, std::string_view suffix,
                                std::error_code& error);

}  // namespace taliq::platform
