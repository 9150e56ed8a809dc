#pragma once

// One folder holds the state of every stand-in for the machine's shared objects:
// registry/, services/ and run/ (mailslots, events, mutexes). The environment
// variable KELTO_TALIQ_MACHINE_ROOT moves it, so each test gets its own.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace taliq::platform {

inline constexpr const char* kMachineRootVariable = "KELTO_TALIQ_MACHINE_ROOT";
inline constexpr const char* kDefaultMachineRoot = "/var/lib/kelto-taliq";

// Read anew on every call, so a test may change the variable.
std::filesystem::path MachineRoot();

// root/name, created (with the root) when missing. Folders are 0770: open to
// the service's account and group, closed to everyone else. Returns an empty
// path and sets `error` when the folder cannot be made.
std::filesystem::path MachineFolder(std::string_view name, std::error_code& error);

}  // namespace taliq::platform
