#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace taliq::platform {

// Where a named shared object lives: <machine root>/run/<prefix><name>, with
// Windows name-space prefixes ("Global\", "Local\", "\\.\mailslot\") removed
// and every character outside [A-Za-z0-9._-] turned into '_'. Unix socket
// paths are limited to 107 bytes; a longer path is refused.
std::filesystem::path RunObjectPath(std::string_view prefix, std::string_view name,
                                    std::error_code& error);

}  // namespace taliq::platform
