#pragma once

// Zip archives on minizip: deflate at level 6, no password, comments or extra
// fields, an all-zero file-information record for every entry, entries read
// and written in 100 KiB chunks. An existing archive of the same name is
// replaced; archives are readable by their owner only (0600); a partly
// written archive stays on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace taliq::base {

inline constexpr std::size_t kZipChunkSize = 102400;
inline constexpr int kZipCompressionLevel = 6;

// A new archive holding `file` under its last path component. False when the
// archive cannot be created, the file cannot be read, or any write or close
// fails.
bool CompressFile(const std::filesystem::path& file, const std::filesystem::path& archive);

// A new archive of a file, or of a folder tree: the folder's content lies at
// the top of the archive ("A", "S/", "S/B"), the folder itself has no entry.
// Symbolic links inside the folder are not followed (nor stored). A source that
// does not exist still gives an archive with one empty entry of its name.
// True only when the archive was written completely with every source's
// content; callers may ignore it.
bool CompressPath(const std::string& source, const std::string& archive);

// `length` zero bytes.
std::unique_ptr<std::uint8_t[]> AllocateZeroedBuffer(std::size_t length);

bool PathExists(const std::filesystem::path& path);
bool IsDirectory(const std::filesystem::path& path);

}  // namespace taliq::base
