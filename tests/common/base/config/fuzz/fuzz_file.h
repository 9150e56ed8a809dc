#pragma once

// A scratch file the settings fuzz targets write each input into: one folder
// per process, made on first use, with the machine root of the settings lock
// inside it when the process has none (the fuzz programs have no test main).

#include <filesystem>

namespace taliq::fuzz {

// The folder's path for `name`, after emptying the folder.
std::filesystem::path FreshFuzzFile(const char* name);

// Writes the bytes as the file's whole content.
void WriteFuzzFile(const std::filesystem::path& path, const uint8_t* data, size_t size);

}  // namespace taliq::fuzz
