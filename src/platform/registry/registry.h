#pragma once

// The registry: one small text file per key under <machine root>/registry/.
// A key path such as "HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\KELTOServer" is the
// file registry/HKEY_LOCAL_MACHINE/SOFTWARE/Corvane/KELTOServer.key; its lines
// hold "<name>\t<type>\t<data>" with '\\', tab and line feed escaped, type "sz"
// (text) or "dword" (decimal). Names are compared exactly.
//
// A missing key or value is the error std::errc::no_such_file_or_directory
// (ERROR_FILE_NOT_FOUND on Windows).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::platform {

inline constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// The file of a key; empty when the path is not a valid key path (empty
// components, "." or "..").
std::filesystem::path RegistryKeyFile(std::string_view key);

// The value's data as text, whatever its type (a dword as its decimal text).
std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name,
                                              std::error_code& error);
std::optional<std::uint32_t> RegistryReadDword(std::string_view key, std::string_view name,
                                               std::error_code& error);

// Create the key when missing; replace the value. Writes are atomic (a new
// file renamed over the key's file) and serialised between processes.
bool RegistryWriteString(std::string_view key, std::string_view name, std::string_view data,
                         std::error_code& error);
bool RegistryWriteDword(std::string_view key, std::string_view name, std::uint32_t data,
                        std::error_code& error);
// A missing value is the error above.
bool RegistryDeleteValue(std::string_view key, std::string_view name, std::error_code& error);
// Removes the key's values (not its sub-keys); a missing key is not an error.
bool RegistryDeleteKey(std::string_view key, std::error_code& error);

}  // namespace taliq::platform
