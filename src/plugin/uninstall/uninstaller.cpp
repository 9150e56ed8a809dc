/*
 * Takes an installation apart in a fixed order: the service, its registrations and the registry
 * key, the records under the machine root, then the files in bin/. The steps return nothing. Each
 * tells a shared Report what went and what stayed, and the status is worked out at the end from
 * the failed list, so one failure does not keep the later steps from running. The order matters:
 * the service is stopped before its files go, and its program must still be in bin/ when it is run
 * to unregister itself. The checks for root and for a running wizard come before anything is
 * touched.
 */
#include "plugin/uninstall/uninstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/machine_root/machine_root.h"
#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"

extern char** environ;

namespace taliq::uninstall {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceName = "KeltoTaliqService";
constexpr const char* kWizardKey = "HKEY_CURRENT_USER\\Software\\Corvane\\KeltoTaliqPlugin";
// The names under <machine root>/run of the programs' channel, events and
// mutexes all carry it.
constexpr const char* kObjectNamePart = "Corvane.KeltoTaliqPlugin";
// What the install puts into bin/ (this program last: it is running).
constexpr const char* kInstalled[] = {"KeltoTaliqPlugin", "KeltoTaliqService", "KeltoTaliqServiceRunner",
                                      "web-extensions",   "res",               "cacert.pem",
                                      "Uninstall"};

// Keeps the result lists and the messages in step: the removal steps report through this class and
// do not fill the lists themselves.
class Report {
public:
    explicit Report(UninstallResult& result) : result_(result) {}
    void Removed(const std::string& what) {
        result_.removed.push_back(what);
        Say("Removed " + what + ".");
    }
    void Failed(const std::string& what) {
        result_.failed.push_back(what);
        Say("Not removed: " + what + ".");
    }
    void Say(const std::string& text) {
        platform::WriteEventLogEntry(kEventSource, text);
        std::printf("%s\n", text.c_str());
        // Through a pipe stdout is buffered; the flush lets a reader follow each step as it
        // happens.
        std::fflush(stdout);
    }

private:
    // Borrowed: the result must outlive the Report, as the two locals in RunUninstall do.
    UninstallResult& result_;
};

// Whether a wizard holds its single-instance lock in `folder`.
bool WizardRunsIn(const fs::path& folder) {
    // With O_NOFOLLOW a link in place of the lock file fails to open. That counts as no wizard,
    // just as a missing file does.
    const int fd = ::open((folder / "instance.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A shared lock is refused with EWOULDBLOCK while another process holds an exclusive one.
    // Without LOCK_NB the call would wait until that process lets go. A lock gained here is
    // released by the close below.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The real folders named wizard-* in run/. Links are left out, so neither the lock check nor
// remove_all starts from one. A missing run/ sets the error and gives an empty list.
std::vector<fs::path> WizardFolders() {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(platform::MachineRoot() / "run", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().rfind("wizard-", 0) == 0 && it->is_directory(error) &&
            !it->is_symlink(error)) {
            folders.push_back(it->path());
        }
    }
    return folders;
}

// The program's exit status; -1 when it could not run or did not exit.
int RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // posix_spawn takes char* but does not write to the strings; they stay owned by `arguments`,
    // which outlives the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child's stdin and stdout go to /dev/null, so its output does not mix with the report;
    // stderr is inherited.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // There is no PATH search here, so the first argument must be a path, and the list must not be
    // empty.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the status would be read before the child
    // has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveService(const UninstallOptions& options, platform::ServiceManager& manager, Report& report) {
    // A service that cannot be opened is taken as not installed, and neither list gets an entry.
    if (manager.OpenService(kServiceName) != platform::kErrorSuccess) {
        return;
    }
    // The state is polled every 100 ms for up to stop_wait: with the default 20000 ms that is
    // about 200 polls. When Stop returns an error the wait is skipped and the deletion is still
    // tried.
    if (manager.Stop(kServiceName) == platform::kErrorSuccess) {
        const auto end = std::chrono::steady_clock::now() + options.stop_wait;
        while (!manager.IsStopped(kServiceName) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Asked once more because the loop may have ended on time alone. A service that still runs
        // is reported and keeps its record.
        if (manager.IsStopped(kServiceName)) {
            report.Say(std::string("Stopped the service ") + kServiceName + ".");
        } else {
            report.Failed(std::string("the service ") + kServiceName + " (it did not stop)");
            return;
        }
    }
    // Chooses the wording of the report and nothing else; a manager passed in the options is not
    // described as systemd.
    const bool systemd = platform::UsesSystemd() && !options.manager;
    if (manager.Delete(kServiceName) == platform::kErrorSuccess) {
        report.Removed(std::string("the service ") + kServiceName +
                       (systemd ? " (its systemd unit disabled and deleted)" : " (its service record)"));
    } else {
        report.Failed(std::string("the service ") + kServiceName);
    }
}

void RemoveRegistry(const UninstallOptions& options, Report& report) {
    // The service program takes its own registration back.
    const fs::path service = options.root / "bin" / kServiceName;
    std::error_code error;
    if (fs::is_regular_file(service, error)) {
        // The second form is tried whatever the first one gives, and each is reported by itself. A
        // -1 from RunProgram counts as a failure like any other non-zero status.
        for (const char* form : {"-UnregServer", "-UnregServerPerUser"}) {
            if (RunProgram({service.string(), form}) == 0) {
                report.Removed(std::string("the registration of ") + kServiceName + " (" + form + ")");
            } else {
                report.Failed(std::string("the registration of ") + kServiceName + " (" + form + ")");
            }
        }
    }
    const fs::path key_file = platform::RegistryKeyFile(kWizardKey);
    if (!key_file.empty() && fs::exists(key_file, error)) {
        // The call's own success is not enough: the key counts as removed once its file is gone.
        if (platform::RegistryDeleteKey(kWizardKey, error) && !fs::exists(key_file, error)) {
            report.Removed(std::string("the registry key ") + kWizardKey);
        } else if (fs::exists(key_file, error)) {
            // The key keeps no values; its file goes too.
            if (fs::remove(key_file, error)) {
                report.Removed(std::string("the registry key ") + kWizardKey);
            } else {
                report.Failed(std::string("the registry key ") + kWizardKey);
            }
        }
    }
}

void RemoveMachineRecords(Report& report) {
    std::error_code error;
    for (const auto& folder : WizardFolders()) {
        // remove_all clears the error when it succeeds, so a failure on one folder is not carried
        // over to the next.
        fs::remove_all(folder, error);
        error ? report.Failed(folder.string()) : report.Removed(folder.string());
    }
    // Paths are collected first and deleted afterwards, so the directory does not change while it
    // is being read.
    std::vector<fs::path> objects;
    for (fs::directory_iterator it(platform::MachineRoot() / "run", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().find(kObjectNamePart) != std::string::npos) {
            objects.push_back(it->path());
        }
    }
    for (const auto& object : objects) {
        // Not recursive: a directory that matches by name and still has content is reported as
        // failed.
        fs::remove(object, error);
        error ? report.Failed(object.string()) : report.Removed(object.string());
    }
}

void RemovePrograms(const UninstallOptions& options, Report& report) {
    const fs::path bin = options.root / "bin";
    std::error_code error;
    // The running program comes last in the list. Unlinking its file does not end the process, so
    // the rest of the report still gets out.
    for (const char* name : kInstalled) {
        const fs::path path = bin / name;
        // symlink_status looks at the entry itself, so a dangling link still counts as present and
        // is removed. A name that is not there is skipped without a report.
        if (!fs::exists(fs::symlink_status(path, error))) {
            continue;
        }
        // remove_all takes a link away without following it.
        fs::remove_all(path, error);
        error ? report.Failed(path.string()) : report.Removed(path.string());
    }
    // A bin/ that still holds anything stays, and that alone is not counted as a failure.
    if (fs::is_empty(bin, error) && fs::remove(bin, error)) {
        report.Removed(bin.string());
    }
}

}  // namespace

// A refusal gives status 2 with both lists empty, and its message goes to stderr alone, not to the
// event log.
UninstallResult RunUninstall(const UninstallOptions& options) {
    UninstallResult result;
    Report report(result);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "Uninstall: only root may take the plug-in off this machine.\n");
        result.status = 2;
        return result;
    }
    if (!options.skip_check) {
        for (const auto& folder : WizardFolders()) {
            if (WizardRunsIn(folder)) {
                std::fprintf(stderr, "Uninstall: the set-up wizard is running; close it first.\n");
                result.status = 2;
                return result;
            }
        }
    }
    report.Say("Uninstalling the KELTO Taliq plug-in from " + options.root.string() + ".");
    // The root check above has already settled the question this callback answers.
    auto manager = options.manager ? options.manager
                                   : platform::MakeServiceManager({.is_administrator = [] { return true; }});
    RemoveService(options, *manager, report);
    RemoveRegistry(options, report);
    RemoveMachineRecords(report);
    RemovePrograms(options, report);
    result.status = result.failed.empty() ? 0 : 1;
    report.Say(result.status == 0 ? "Uninstalled." : "Uninstalled in part.");
    return result;
}

}  // namespace taliq::uninstall
