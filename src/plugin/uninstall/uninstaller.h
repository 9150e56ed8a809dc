#pragma once

// Takes the installation off the machine: stops the bridge service and
// removes it from the service manager (the systemd unit disabled and deleted,
// or the service record and its state), removes the registry keys and the
// machine-folder records the programs made, then the programs of the install
// root's bin/ folder. Each removal is written to the event log (syslog) and
// to standard output. What the programs keep for the administrator (config/,
// Logs/) stays. Runs as root, on its own (no threads).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace taliq::platform {
class ServiceManager;
}

namespace taliq::uninstall {

// The switch the wizard passes: it has just closed itself, so the check for a
// running wizard is skipped.
inline constexpr const char* kSkipCheckSwitch = "/SkipCheck=yes";
inline constexpr const char* kEventSource = "KeltoTaliqUninstall";

struct UninstallOptions {
    // <root>: the parent of the folder that holds this program.
    std::filesystem::path root;
    bool skip_check = false;
    // How long the service gets to stop (its own stop takes well under a
    // second; a hung one must not hold the uninstall for ever).
    std::chrono::milliseconds stop_wait{20000};
    // Empty: the one this machine uses.
    std::shared_ptr<platform::ServiceManager> manager;
};

struct UninstallResult {
    // 0 everything named went; 1 something could not be removed (named in
    // `failed`); 2 refused (not root, or a wizard runs without the switch).
    int status = 0;
    std::vector<std::string> removed;
    std::vector<std::string> failed;
};

UninstallResult RunUninstall(const UninstallOptions& options);

}  // namespace taliq::uninstall
