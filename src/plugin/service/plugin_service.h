#pragma once

// Installing, starting, stopping and watching the bridge service from the
// wizard. Free functions without state: each opens the service manager, does
// its work and returns; UI thread only (they block it for the manager's
// calls, never for the service itself). Every failure is logged and reported
// as false.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace taliq::platform {
class ServiceManager;
}

namespace taliq {

inline constexpr const char* kPluginServiceName = "KeltoTaliqService";
inline constexpr const char* kPluginServiceDisplayName = "KELTO Server Taliq Plugin Service";
inline constexpr std::uint32_t kPluginServiceRestartMs = 2000;

// Where the service manager comes from and where the service program lies;
// the defaults are the installed ones.
struct PluginServiceOptions {
    // Empty: the one this machine uses (systemd, or the service records).
    std::shared_ptr<platform::ServiceManager> manager;
    // Empty: the folder of the running program (both programs lie in one).
    std::filesystem::path program_dir;
    std::uint32_t restart_ms = kPluginServiceRestartMs;
    // Whether the program and its folders are checked before the service is
    // created or configured to run it as root.
    bool check_program_safety = true;
};
void SetPluginServiceOptions(PluginServiceOptions options);

// Creates the service when missing, puts its definition back, and starts it.
// True when this call started it (false also when it already ran: 1056).
bool StartPluginService();
// Asks the service to stop and does not wait. False when it does not run.
bool StopPluginService();
// True only when the service exists and reports running.
bool IsPluginServiceRunning();
// True once the service's program has exited, or when it is not installed.
bool IsPluginServiceStopped();
// <program folder>/KeltoTaliqService.
std::filesystem::path GetServiceBinaryPath();

}  // namespace taliq
