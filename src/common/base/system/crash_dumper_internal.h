#pragma once

// The crash dumper's start-up with its neighbours passed in, so that each of
// its outcomes can be shown.

#include <filesystem>
#include <functional>
#include <system_error>

namespace taliq::base::internal {

struct CrashDumperParts {
    std::function<bool()> debugger_present;
    std::filesystem::path dump_dir;
    std::function<bool(const std::filesystem::path&, std::error_code&)> start_handler;
    // The program that writes the dumps (the running one), named in the
    // logged command line.
    std::filesystem::path program;
};

// Returns true when the handler is running.
bool StartCrashDumper(const CrashDumperParts& parts);

}  // namespace taliq::base::internal
