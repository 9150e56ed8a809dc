/*
 * Drives the plugin service through a ServiceManager. Starting runs in a fixed order: open the
 * manager, build the definition, check the program, open or create the service, write its
 * configuration, then start it. Stopping and the two state queries open the manager and the
 * service but do not create anything. The options are the shared state, guarded by a mutex and
 * read as copies.
 */
#include "plugin/service/plugin_service.h"

#include <mutex>

#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "platform/service_control/service_manager.h"

namespace taliq {
namespace {

std::mutex options_mutex;
// Callers must hold options_mutex while they use the returned reference.
PluginServiceOptions& Options() {
    static PluginServiceOptions options;
    return options;
}

// Returning a copy releases the lock before any slow manager call. The mutex is not recursive, and
// GetServiceBinaryPath takes it again while StartPluginService builds its definition, so holding
// it throughout would deadlock.
PluginServiceOptions CurrentOptions() {
    std::lock_guard lock(options_mutex);
    return Options();
}

// Without a configured manager each call makes a new one, which is why every function opens the
// manager and the service for itself.
std::shared_ptr<platform::ServiceManager> Manager(const PluginServiceOptions& options) {
    return options.manager ? options.manager : platform::MakeServiceManager();
}

platform::ServiceDefinition Definition(const PluginServiceOptions& options) {
    platform::ServiceDefinition definition;
    definition.name = kPluginServiceName;
    definition.display_name = kPluginServiceDisplayName;
    definition.program = GetServiceBinaryPath();
    definition.automatic_start = true;
    definition.failure_restart_ms = options.restart_ms;
    definition.kelto_install_dir = base::GetInstallDir();
    return definition;
}

// Creates the service when it cannot be opened; logs a failed creation.
bool OpenOrCreatePluginService(platform::ServiceManager& manager,
                               const platform::ServiceDefinition& definition) {
    // Any open error leads to a creation attempt, not just a missing service; if that fails too,
    // the creation error is the one logged.
    if (manager.OpenService(definition.name) == platform::kErrorSuccess) {
        return true;
    }
    const std::uint32_t error = manager.CreateService(definition);
    if (error != platform::kErrorSuccess) {
        base::LogRecord() << "Create service failed. Error: " << error << ".";
        return false;
    }
    return true;
}

// Runs for existing services as well, so an older registration gets the current program path and
// restart delay. A failure is only logged, and StartPluginService still goes on to start the
// service.
void ConfigurePluginService(platform::ServiceManager& manager,
                            const platform::ServiceDefinition& definition) {
    const std::uint32_t error = manager.ChangeConfig(definition);
    if (error != platform::kErrorSuccess) {
        base::LogRecord() << "ChangeServiceConfig failed. Error: " << error << ".";
    }
}

}  // namespace

void SetPluginServiceOptions(PluginServiceOptions options) {
    std::lock_guard lock(options_mutex);
    Options() = std::move(options);
}

std::filesystem::path GetServiceBinaryPath() {
    std::filesystem::path folder = CurrentOptions().program_dir;
    if (folder.empty()) {
        std::error_code error;
        // The link names the running executable, so /opt/app/wizard gives the folder /opt/app. The
        // error_code form reports failure without throwing.
        folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    }
    return folder / kPluginServiceName;
}

bool StartPluginService() {
    const PluginServiceOptions options = CurrentOptions();
    auto manager = Manager(options);
    if (const std::uint32_t error = manager->Open(); error != platform::kErrorSuccess) {
        base::LogRecord() << "StartPluginService, open service control manager failed. Error: "
                          << error << ".";
        return false;
    }
    const platform::ServiceDefinition definition = Definition(options);
    // The service runs as root: a program that others could replace would
    // run their code as root.
    std::string reason;
    // This comes before anything is created, changed or started, so a refusal leaves an existing
    // registration as it was. With the option off, the check is skipped entirely.
    if (options.check_program_safety && !platform::IsSafeServiceProgram(definition.program, reason)) {
        base::LogRecord() << "StartPluginService, the service program may be changed by others, "
                             "not installing it. Reason: "
                          << reason << ".";
        return false;
    }
    if (!OpenOrCreatePluginService(*manager, definition)) {
        base::LogRecord() << "StartPluginService, open service failed.";
        return false;
    }
    ConfigurePluginService(*manager, definition);
    if (const std::uint32_t error = manager->Start(definition.name);
        error != platform::kErrorSuccess) {
        base::LogRecord() << "StartPluginService, start service failed. Error: " << error << ".";
        return false;
    }
    return true;
}

bool StopPluginService() {
    auto manager = Manager(CurrentOptions());
    if (const std::uint32_t error = manager->Open(); error != platform::kErrorSuccess) {
        base::LogRecord() << "StopPluginService, open service control manager failed. Error: "
                          << error << ".";
        return false;
    }
    // Unlike starting, a service that cannot be opened is a failure here and is not created.
    if (manager->OpenService(kPluginServiceName) != platform::kErrorSuccess) {
        base::LogRecord() << "StopPluginService, open service failed.";
        return false;
    }
    if (const std::uint32_t error = manager->Stop(kPluginServiceName);
        error != platform::kErrorSuccess) {
        base::LogRecord() << "StopPluginService, stop service failed. Error: " << error << ".";
        return false;
    }
    return true;
}

namespace {

// What `ask` says of the service; `unopened` when the service manager or the
// service cannot be opened.
bool AskPluginService(bool (platform::ServiceManager::*ask)(const std::string&), bool unopened) {
    // The member pointer lets both state queries share the opening steps, while each supplies its
    // own answer for when those fail.
    auto manager = Manager(CurrentOptions());
    if (manager->Open() != platform::kErrorSuccess ||
        manager->OpenService(kPluginServiceName) != platform::kErrorSuccess) {
        return unopened;
    }
    // The parentheses are needed because a call binds tighter than the member pointer operator.
    return ((*manager).*ask)(kPluginServiceName);
}

}  // namespace

bool IsPluginServiceRunning() {
    return AskPluginService(&platform::ServiceManager::IsRunning, false);
}

bool IsPluginServiceStopped() {
    // The fallback is true here and false for running, so a service that cannot be opened counts
    // as stopped. Code waiting for the service to end therefore does not wait on one that is not
    // installed.
    return AskPluginService(&platform::ServiceManager::IsStopped, true);
}

}  // namespace taliq
