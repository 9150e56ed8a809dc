#pragma once

// Installing, configuring, starting and stopping a service, as the set-up
// wizard does it. Two backends behind one interface:
//
// - systemd, where it runs: a unit file written atomically and `systemctl`
//   started with an argument vector;
// - service records under <machine root>/services/ otherwise (tests, machines
//   without systemd): a start runs the service under the service runner
//   (KeltoTaliqServiceRunner, a program of its own in its own session), which
//   restarts it after a failure and stops it on SIGTERM.
//
// Results are the Windows error numbers the callers log and branch on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace taliq::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
// Anything else that failed (a file not written, a program not started).
inline constexpr std::uint32_t kErrorGenFailure = 31;

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    // Run without arguments.
    std::filesystem::path program;
    bool automatic_start = true;
    std::vector<std::string> dependencies;
    // Restart after a failure this many milliseconds later; 0: never.
    std::uint32_t failure_restart_ms = 0;
    // The KELTO server's install folder, which the service writes into (the
    // file-server fix-up, photo-store archives); empty when not known.
    std::filesystem::path kelto_install_dir;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Opening the manager: kErrorAccessDenied unless this process may change
    // services.
    virtual std::uint32_t Open() = 0;
    // kErrorServiceDoesNotExist when the service is not installed.
    virtual std::uint32_t OpenService(const std::string& name) = 0;
    // kErrorServiceExists when it is.
    virtual std::uint32_t CreateService(const ServiceDefinition& definition) = 0;
    // Puts back start type, program, display name and failure restart.
    virtual std::uint32_t ChangeConfig(const ServiceDefinition& definition) = 0;
    // kErrorServiceAlreadyRunning when it runs (or is starting).
    virtual std::uint32_t Start(const std::string& name) = 0;
    // Asks it to stop and does not wait; kErrorServiceNotActive when it does
    // not run.
    virtual std::uint32_t Stop(const std::string& name) = 0;
    // True only when the service reports running.
    virtual bool IsRunning(const std::string& name) = 0;
    // True once its program has exited (or never ran): a service that is
    // stopping is neither running nor stopped.
    virtual bool IsStopped(const std::string& name) = 0;
    // Removes the service (stop it first): the unit disabled and deleted, or
    // the record and its state files. kErrorServiceDoesNotExist when it is
    // not installed.
    virtual std::uint32_t Delete(const std::string& name) = 0;
};

struct ServiceManagerOptions {
    // Whether this process may change services; empty: it runs as root.
    std::function<bool()> is_administrator;
    // The records backend's runner; empty: "KeltoTaliqServiceRunner" beside
    // the running program.
    std::filesystem::path runner;
    // The systemd backend's unit folder and `systemctl`.
    std::filesystem::path unit_dir = "/etc/systemd/system";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
};

std::shared_ptr<ServiceManager> MakeRecordsServiceManager(ServiceManagerOptions options = {});
std::shared_ptr<ServiceManager> MakeSystemdServiceManager(ServiceManagerOptions options = {});
// systemd when it runs and the machine root is the default one; the records
// backend otherwise.
std::shared_ptr<ServiceManager> MakeServiceManager(ServiceManagerOptions options = {});
bool UsesSystemd();

// The unit file the systemd backend writes for `definition`: Type=notify,
// restarted after a failure, and closed down as far as the service's own work
// allows. The file system is read-only but for the install root (the folder
// above the program's), the default machine root and the KELTO install
// folder; it may open local and Internet sockets only.
std::string SystemdUnitText(const ServiceDefinition& definition);

// A program may be run as root by a service manager only when neither it nor
// any folder above it can be changed by anybody but root: each belongs to
// root and is not writable by group or others. A folder such as /tmp that
// everybody may write but whose sticky bit keeps others from renaming what
// root put there is accepted. `reason` names the first offender.
bool IsSafeServiceProgram(const std::filesystem::path& program, std::string& reason);

// Whether a runner of the records backend still holds service `name`: from
// its start until its program has exited after a stop. A start is refused
// while it does, also once the program no longer reports running.
bool IsRecordsServiceHeld(const std::string& name);

// The supervisor loop of the records backend's runner: runs the service's
// program, restarts it after a failure as its record says, and stops it when
// SIGTERM arrives. Returns the runner's exit status.
int RunServiceSupervisor(const std::string& name);

}  // namespace taliq::platform
