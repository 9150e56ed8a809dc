#pragma once

// The service control manager and the event log as the service program meets
// them on Linux.
//
// Service records: one text file per service under <machine root>/services/
// ("<name>.service", lines "<Key>=<Value>", the form the service list of the
// system information reads), written when the program registers itself and
// removed when it unregisters. Nothing here starts a real
// service manager; under systemd the unit runs the program in the foreground.
//
// Service status: the state the program reports is kept in
// <machine root>/run/<name>.status (written whole, then renamed) and, when the
// environment holds NOTIFY_SOCKET, sent there as sd_notify messages, so the
// program runs under systemd as Type=notify.
//
// Event log: syslog, and one line per event appended to
// <machine root>/eventlog/<source>.log, which keeps the entries readable by
// the tools (and tests) that read the machine's state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace taliq::platform {

// Windows' numbers, kept because the status file and callers use them.
enum class ServiceRunState : std::uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
};

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
// SIGHUP, which asks a daemon to read its settings again; above every control
// number the service manager interface defines.
inline constexpr std::uint32_t kServiceControlHangUp = 0x10000;

// "stopped", "start-pending", "stop-pending", "running".
const char* ServiceStateName(ServiceRunState state);

struct ServiceConfig {
    std::string name;
    std::string display_name;
    // The quoted program path, as the service manager runs it.
    std::string binary_path;
    std::string start_type = "demand";
    std::string error_control = "normal";
    std::string type = "own-process";
    std::vector<std::string> dependencies;
    std::string account = "LocalSystem";
    // Restart after a failure, this many milliseconds later; 0: never.
    std::uint32_t failure_restart_ms = 0;
};

std::filesystem::path ServiceConfigFile(std::string_view name);
// Writes (or replaces) the record.
bool InstallService(const ServiceConfig& record, std::error_code& error);
// Removes the record; true also when there was none.
bool UninstallService(std::string_view name, std::error_code& error);
// The record, or nothing when the service is not installed.
std::optional<ServiceConfig> QueryService(std::string_view name, std::error_code& error);

// What the program last reported.
struct ServiceStatus {
    ServiceRunState state = ServiceRunState::kStopped;
    // The program's full 32-bit exit code.
    std::uint32_t exit_code = 0;
    std::int64_t pid = 0;
};

std::filesystem::path ServiceStatusFile(std::string_view name);
// Writes the status file and, under systemd, notifies it: READY=1 when
// running, STOPPING=1 when stop-pending, STATUS=<state name> always.
bool ReportServiceStatus(std::string_view name, const ServiceStatus& status,
                         std::error_code& error);
std::optional<ServiceStatus> ReadServiceStatus(std::string_view name, std::error_code& error);

// Sends one sd_notify message to $NOTIFY_SOCKET (a path, or '@' for the
// abstract namespace). True when sent; false without error when the variable
// is not set.
bool NotifyServiceManager(std::string_view message, std::error_code& error);

// An information entry under `source` (at most 255 bytes are kept).
void WriteEventLogEntry(std::string_view source, std::string_view text);
std::filesystem::path EventLogFile(std::string_view source);

}  // namespace taliq::platform
