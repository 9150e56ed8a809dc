#pragma once

#include <filesystem>
#include <string>

namespace taliq::logic {

// The file-name extension (".jpg", ".png", ".gif", ".bmp") that the first
// bytes of an image file call for, whatever the file's own name; "" for an
// unknown kind and for anything that is not a readable regular file.
std::string DetectFileExtension(const std::filesystem::path& path);

}  // namespace taliq::logic
