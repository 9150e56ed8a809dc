/*
 * Turns a Windows-style object name into a file path in the machine root's run folder. The name
 * loses its name-space prefix, unusual characters are replaced, and the caller's prefix goes in
 * front to keep kinds of object apart. An empty path comes back with the error set.
 */
#include "platform/named_event/object_path.h"

#include <array>
#include <string>

#include "platform/machine_root/machine_root.h"

namespace taliq::platform {

namespace {

// sun_path holds 108 bytes with the terminating zero.
constexpr std::size_t kMaxSocketPath = 107;

// Compares without regard to ASCII case and removes at most one prefix: "global\Foo" gives "Foo",
// while "Global\Local\Foo" gives "Local\Foo".
std::string_view StripNamespace(std::string_view name) {
    constexpr std::array<std::string_view, 3> prefixes = {"\\\\.\\mailslot\\", "Global\\",
                                                          "Local\\"};
    for (auto prefix : prefixes) {
        if (name.size() >= prefix.size()) {
            bool same = true;
            for (std::size_t i = 0; i < prefix.size() && same; ++i) {
                char c = name[i];
                char p = prefix[i];
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                if (p >= 'A' && p <= 'Z')
                    p = static_cast<char>(p - 'A' + 'a');
                same = c == p;
            }
            if (same) {
                return name.substr(prefix.size());
            }
        }
    }
    return name;
}

bool SafeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::filesystem::path RunObjectPath(std::string_view prefix, std::string_view name,
                                    std::error_code& error) {
    error.clear();
    auto proper = StripNamespace(name);
    // A name that is nothing but a prefix, such as "Global\", ends up here too.
    if (proper.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string file(prefix);
    for (char c : proper) {
        // With prefix "ev.", the name "Global\My App" becomes the file "ev.My_App".
        file.push_back(SafeCharacter(c) ? c : '_');
    }
    auto folder = MachineFolder("run", error);
    if (error) {
        return {};
    }
    auto path = folder / file;
    // The limit applies to the whole path, so a longer machine root leaves less room for names.
    if (path.native().size() > kMaxSocketPath) {
        error = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    return path;
}

}  // namespace taliq::platform
