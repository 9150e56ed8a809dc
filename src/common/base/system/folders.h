#pragma once

// The program's folders. The programs are installed together in <root>/bin;
// the folders they write lie beside it: <root>/config, <root>/temp, <root>/dump.
// None of the getters creates its folder.

#include <filesystem>

namespace taliq::base {

// The folder that holds the running executable.
std::filesystem::path GetModuleDir();
// The parent of the program folder.
std::filesystem::path GetRootDir();
std::filesystem::path GetTempDir();
std::filesystem::path GetDumpDir();
std::filesystem::path GetConfigDir();

// Creates `folder` (and missing parents; a failure there is ignored) and a new,
// empty, uniquely named file in it. Returns its full name, or an empty path
// when no file could be made. The overload without a folder uses GetTempDir().
std::filesystem::path CreateTempFileName(const std::filesystem::path& folder);
std::filesystem::path CreateTempFileName();

// True when no error occurred, also when there was no such file. Never throws.
bool RemoveFile(const std::filesystem::path& path);

// The KELTO server's install folder, the registry value "INSTALLDIR" of
// HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\KELTOServer. Cached once found; while the
// value is missing every call reads the registry again and returns "".
std::filesystem::path GetInstallDir();

}  // namespace taliq::base
