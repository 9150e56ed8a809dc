/*
 * Registers, starts, stops and queries services in two ways: through plain records and a runner
 * process, or through systemd unit files and systemctl. A factory picks one, and both answer with
 * the same set of result codes. Starting and stopping only set things going, so a caller has to
 * ask IsRunning or IsStopped afterwards. On the records side the lock on the runner file is the
 * shared state: it shows that a runner holds the service, and the file gives its pid. The
 * supervisor loop at the end starts, watches and restarts the program.
 */
#include "platform/service_control/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/machine_root/machine_root.h"
#include "platform/service_control/service_control.h"
#include "platform/temp_file/temp_file.h"

extern char** environ;

namespace taliq::platform {
namespace {

constexpr const char* kRunnerProgramName = "KeltoTaliqServiceRunner";

bool IsRoot() { return ::geteuid() == 0; }

std::filesystem::path RunnerFile(const std::string& name) {
    auto file = ServiceStatusFile(name);
    if (!file.empty()) {
        file.replace_extension(".runner");
    }
    return file;
}

// The quotes keep a path with blanks in one word when SplitBinaryPath takes the record apart
// again.
std::string QuoteProgram(const std::filesystem::path& program) {
    return "\"" + program.string() + "\"";
}

// The program and its arguments of a record's binary path: a quoted or a
// plain program path, then words separated by blanks.
std::vector<std::string> SplitBinaryPath(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i == text.size()) {
            break;
        }
        // The quotes are dropped: "/opt/my app/run" -v gives the words /opt/my app/run and -v.
        // Inside quotes there is no escape, and without a closing quote the rest of the text is
        // one word.
        if (text[i] == '"') {
            const auto end = text.find('"', i + 1);
            words.push_back(text.substr(i + 1, end == std::string::npos ? std::string::npos
                                                                         : end - i - 1));
            i = end == std::string::npos ? text.size() : end + 1;
        } else {
            const auto end = text.find(' ', i);
            words.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? text.size() : end;
        }
    }
    return words;
}

// Starts `arguments` and waits for it; its exit status, or -1 when it could not
// be started or did not exit normally. Its standard output goes to `output`
// when given (at most 4 KiB kept), to /dev/null otherwise.
int RunAndWait(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Both ends close when the program is executed, and the dup2 below leaves it a copy as
    // descriptor 1. No stray write end is then left in it to keep the read from ending.
    int pipe_fds[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) {
        ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // There is no search through PATH, so argv[0] must be a path. The result is judged only after
    // the pipe is closed; after a failed start no writer is left and the read ends at once.
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        ::close(pipe_fds[1]);
        char buffer[512];
        ssize_t count = 0;
        // Ends when the last write end is closed, which is why the parent closes its own first.
        // Output beyond the limit is still read and dropped, since a full pipe would block the
        // program and then waitpid as well.
        while ((count = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0) {
            if (count < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (output->size() < 4096) {
                output->append(buffer, static_cast<std::size_t>(count));
            }
        }
        ::close(pipe_fds[0]);
    }
    if (result != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives -1, so callers that compare with 0 see a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The link names the running program's file whatever the current folder is. When it cannot be read
// the result is empty, and a name joined to it stays relative.
std::filesystem::path ProgramFolder() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// Whether a runner holds the service: its lock on the runner file. Its pid
// when `pid` is given.
bool RunnerAlive(const std::string& name, pid_t* pid = nullptr) {
    const auto file = RunnerFile(name);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // A shared lock is refused only because of an exclusive one, so two callers testing at once do
    // not take each other for a runner. A file left by a dead runner counts as not held, since the
    // kernel drops a lock when its last descriptor closes.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held && pid != nullptr) {
        // The last byte stays zero to end the text for strtol: pid=4321 gives 4321. Empty or
        // different text gives -1, which Stop refuses.
        char text[32] = {};
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        *pid = got > 4 && std::strncmp(text, "pid=", 4) == 0
                   ? static_cast<pid_t>(std::strtol(text + 4, nullptr, 10))
                   : -1;
    }
    ::close(fd);
    return held;
}

class RecordsServiceManager : public ServiceManager {
public:
    explicit RecordsServiceManager(ServiceManagerOptions options) : options_(std::move(options)) {
        if (options_.runner.empty()) {
            options_.runner = ProgramFolder() / kRunnerProgramName;
        }
    }

    // The caller's own test, when given, replaces the check for root. Nothing is opened or
    // remembered, and the other methods do not ask again, so the caller has to act on this answer.
    std::uint32_t Open() override {
        const bool administrator = options_.is_administrator ? options_.is_administrator() : IsRoot();
        return administrator ? kErrorSuccess : kErrorAccessDenied;
    }

    std::uint32_t OpenService(const std::string& name) override {
        std::error_code error;
        return QueryService(name, error) ? kErrorSuccess : kErrorServiceDoesNotExist;
    }

    std::uint32_t CreateService(const ServiceDefinition& definition) override {
        if (OpenService(definition.name) == kErrorSuccess) {
            return kErrorServiceExists;
        }
        return Write(definition);
    }

    std::uint32_t ChangeConfig(const ServiceDefinition& definition) override {
        std::error_code error;
        if (!QueryService(definition.name, error)) {
            return kErrorServiceDoesNotExist;
        }
        return Write(definition);
    }

    // Success means that the runner has taken the service, not that its program is ready;
    // IsRunning tells that later.
    std::uint32_t Start(const std::string& name) override {
        if (OpenService(name) != kErrorSuccess) {
            return kErrorServiceDoesNotExist;
        }
        if (RunnerAlive(name)) {
            return kErrorServiceAlreadyRunning;
        }
        // The runner makes itself a daemon in its own session and holds its
        // lock before its first process exits, so a second start sees it.
        return RunAndWait({options_.runner.string(), "--daemon", name}) == 0 ? kErrorSuccess
                                                                              : kErrorGenFailure;
    }

    std::uint32_t Stop(const std::string& name) override {
        if (OpenService(name) != kErrorSuccess) {
            return kErrorServiceDoesNotExist;
        }
        pid_t runner = -1;
        // The pid must be above 0: kill with 0 would signal the caller's own process group, and
        // with -1 every process it may signal.
        if (!RunnerAlive(name, &runner) || runner <= 0) {
            return kErrorServiceNotActive;
        }
        // This is only the request. The runner passes it on to its program, and IsStopped stays
        // false until the runner has let go of its lock.
        return ::kill(runner, SIGTERM) == 0 ? kErrorSuccess : kErrorServiceNotActive;
    }

    // Three tests, because each alone can mislead: the lock shows a runner, the status file what
    // the program last reported, and signal 0 whether that pid still exists. After a crash, during
    // the pause before a restart, the first two can hold while the pid is gone.
    bool IsRunning(const std::string& name) override {
        if (!RunnerAlive(name)) {
            return false;
        }
        std::error_code error;
        const auto status = ReadServiceStatus(name, error);
        return status && status->state == ServiceRunState::kRunning && status->pid > 0 &&
               ::kill(static_cast<pid_t>(status->pid), 0) == 0;
    }

    // The runner holds the service until its program has exited.
    bool IsStopped(const std::string& name) override { return !RunnerAlive(name); }

    // The record goes first, so a later start no longer finds the service. Failing to remove the
    // leftover files does not change the result.
    std::uint32_t Delete(const std::string& name) override {
        if (OpenService(name) != kErrorSuccess) {
            return kErrorServiceDoesNotExist;
        }
        std::error_code error;
        if (!UninstallService(name, error)) {
            return kErrorGenFailure;
        }
        // The state a runner left; a runner still holding its file keeps it.
        if (!RunnerAlive(name)) {
            std::filesystem::remove(RunnerFile(name), error);
            std::filesystem::remove(ServiceStatusFile(name), error);
        }
        return kErrorSuccess;
    }

private:
    // Type, error control and account are not set here and get the defaults of ServiceConfig, also
    // when an existing record is replaced.
    std::uint32_t Write(const ServiceDefinition& definition) {
        ServiceConfig record;
        record.name = definition.name;
        record.display_name = definition.display_name;
        record.binary_path = QuoteProgram(definition.program);
        record.start_type = definition.automatic_start ? "auto" : "demand";
        record.dependencies = definition.dependencies;
        record.failure_restart_ms = definition.failure_restart_ms;
        std::error_code error;
        return InstallService(record, error) ? kErrorSuccess : kErrorGenFailure;
    }

    ServiceManagerOptions options_;
};

class SystemdServiceManager : public ServiceManager {
public:
    explicit SystemdServiceManager(ServiceManagerOptions options) : options_(std::move(options)) {}

    std::uint32_t Open() override {
        const bool administrator = options_.is_administrator ? options_.is_administrator() : IsRoot();
        return administrator ? kErrorSuccess : kErrorAccessDenied;
    }

    std::uint32_t OpenService(const std::string& name) override {
        std::error_code error;
        return std::filesystem::is_regular_file(UnitFile(name), error) ? kErrorSuccess
                                                                       : kErrorServiceDoesNotExist;
    }

    std::uint32_t CreateService(const ServiceDefinition& definition) override {
        if (OpenService(definition.name) == kErrorSuccess) {
            return kErrorServiceExists;
        }
        return Write(definition);
    }

    std::uint32_t ChangeConfig(const ServiceDefinition& definition) override {
        if (OpenService(definition.name) != kErrorSuccess) {
            return kErrorServiceDoesNotExist;
        }
        return Write(definition);
    }

    // With --no-block systemctl returns once the job is queued. The unit is Type=notify and
    // becomes active only after READY=1, so IsRunning can stay false for a while after success. An
    // unknown unit is not tested for; systemctl fails and the result is the general failure.
    std::uint32_t Start(const std::string& name) override {
        if (Active(name)) {
            return kErrorServiceAlreadyRunning;
        }
        return Systemctl({"start", "--no-block", Unit(name)}) == 0 ? kErrorSuccess
                                                                   : kErrorGenFailure;
    }

    // An unknown unit is not active either, so it gives the same code as a stopped one.
    std::uint32_t Stop(const std::string& name) override {
        if (!Active(name)) {
            return kErrorServiceNotActive;
        }
        return Systemctl({"stop", "--no-block", Unit(name)}) == 0 ? kErrorSuccess
                                                                  : kErrorGenFailure;
    }

    bool IsRunning(const std::string& name) override { return Active(name); }

    bool IsStopped(const std::string& name) override {
        // "deactivating" counts as neither; an unknown unit has never run.
        const std::string state = SystemctlOutput({"is-active", Unit(name)});
        // Empty output, as when systemctl could not be run, matches none of these, so the service
        // is then not taken for stopped.
        return state == "inactive" || state == "failed" || state == "unknown";
    }

    std::uint32_t Delete(const std::string& name) override {
        if (OpenService(name) != kErrorSuccess) {
            return kErrorServiceDoesNotExist;
        }
        // Disabled while its file is still there, so its links go too.
        const bool disabled = Systemctl({"disable", Unit(name)}) == 0;
        std::error_code error;
        // remove gives false without an error when the file is already gone; that is a failure
        // here too.
        if (!std::filesystem::remove(UnitFile(name), error) || error) {
            return kErrorGenFailure;
        }
        // systemd keeps a loaded unit in memory until it reads the files again. A failed disable
        // does not hold up the removal but is still reported at the end.
        const bool reloaded = Systemctl({"daemon-reload"}) == 0;
        return disabled && reloaded ? kErrorSuccess : kErrorGenFailure;
    }

private:
    static std::string Unit(const std::string& name) { return name + ".service"; }
    std::filesystem::path UnitFile(const std::string& name) const {
        return options_.unit_dir / Unit(name);
    }

    bool Active(const std::string& name) {
        return Systemctl({"is-active", "--quiet", Unit(name)}) == 0;
    }

    int Systemctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), options_.systemctl.string());
        return RunAndWait(arguments);
    }

    std::string SystemctlOutput(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), options_.systemctl.string());
        std::string output;
        // The exit status is not used: is-active exits with a nonzero status for a stopped unit
        // although it prints the state.
        RunAndWait(arguments, &output);
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        return output;
    }

    std::uint32_t Write(const ServiceDefinition& definition) {
        auto temp = UnitFile(definition.name);
        temp += ".new";
        std::error_code error;
        if (!WriteFileAtomically(UnitFile(definition.name), temp, SystemdUnitText(definition),
                                 0644, error)) {
            return kErrorGenFailure;
        }
        // Without the reload systemd would go on using the definition it read earlier. A failure
        // from here on leaves the new unit file in place.
        if (Systemctl({"daemon-reload"}) != 0) {
            return kErrorGenFailure;
        }
        if (definition.automatic_start && Systemctl({"enable", Unit(definition.name)}) != 0) {
            return kErrorGenFailure;
        }
        return kErrorSuccess;
    }

    ServiceManagerOptions options_;
};

// A path as one systemd command-line word: quoted, with the characters
// systemd expands escaped.
std::string SystemdQuote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '%') {
            // A single percent sign would start a systemd specifier: /opt/50%/run becomes
            // "/opt/50%%/run".
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// A path as one word of a systemd path list (ReadWritePaths=, or a file:
// address when not `optional`): quoted, with '%' doubled; `optional` adds the
// '-' that lets a missing folder pass.
std::string SystemdPathWord(const std::filesystem::path& path, bool optional) {
    // As an optional word /opt/a b becomes "-/opt/a b", with the dash inside the quotes because
    // systemd takes those off first. Otherwise the path stays bare, since it continues a word that
    // began with file:.
    std::string out = optional ? "\"-" : "";
    for (const char c : path.string()) {
        if (optional && (c == '"' || c == '\\')) {
            out.push_back('\\');
        }
        if (c == '%') {
            out.push_back('%');
        }
        out.push_back(c);
    }
    return optional ? out + "\"" : out;
}

}  // namespace

std::shared_ptr<ServiceManager> MakeRecordsServiceManager(ServiceManagerOptions options) {
    return std::make_shared<RecordsServiceManager>(std::move(options));
}

std::shared_ptr<ServiceManager> MakeSystemdServiceManager(ServiceManagerOptions options) {
    return std::make_shared<SystemdServiceManager>(std::move(options));
}

// The folder exists when systemd is the running init system. The machine root must be the default
// one as well, because that is the root the unit text opens for writing; with another root plain
// records are used even under systemd.
bool UsesSystemd() {
    std::error_code error;
    return std::filesystem::is_directory("/run/systemd/system", error) && MachineRoot() == kDefaultMachineRoot;
}

std::shared_ptr<ServiceManager> MakeServiceManager(ServiceManagerOptions options) {
    return UsesSystemd() ? MakeSystemdServiceManager(std::move(options))
                         : MakeRecordsServiceManager(std::move(options));
}

std::string SystemdUnitText(const ServiceDefinition& definition) {
    // Two levels up: /opt/kelto/bin/server gives /opt/kelto. The program has to lie in a folder
    // directly below the install root, because this path is also opened for writing below.
    const std::filesystem::path install_root = definition.program.parent_path().parent_path();
    std::ostringstream out;
    out << "[Unit]\n"
        << "Description=" << definition.display_name << "\n"
        << "Documentation=file:" << SystemdPathWord(install_root / "share" / "kelto-taliq" /
                                                     "README.md", false)
        << "\n"
        << "After=network-online.target\n"
        << "Wants=network-online.target\n"
        << "StartLimitIntervalSec=0\n"
        << "\n"
        << "[Service]\n"
        << "Type=notify\n"
        << "ExecStart=" << SystemdQuote(definition.program.string()) << "\n";
    // systemd reads a bare number as seconds, so 5000 becomes 5 and 1500 becomes 1500ms.
    // StartLimitIntervalSec=0 above turns off the limit on starts, so repeated failures do not end
    // the restarts.
    if (definition.failure_restart_ms != 0) {
        out << "Restart=on-failure\n";
        if (definition.failure_restart_ms % 1000 == 0) {
            out << "RestartSec=" << definition.failure_restart_ms / 1000 << "\n";
        } else {
            out << "RestartSec=" << definition.failure_restart_ms << "ms\n";
        }
    }
    // What the service makes is closed to other accounts.
    out << "UMask=0027\n"
        << "NoNewPrivileges=yes\n"
        << "PrivateTmp=yes\n"
        << "PrivateDevices=yes\n"
        << "PrivateMounts=yes\n"
        << "ProtectHome=yes\n"
        << "ProtectSystem=strict\n"
        // A folder that is not there is left out rather than failing the start.
        << "ReadWritePaths=" << SystemdPathWord(install_root, true) << " "
        << SystemdPathWord(kDefaultMachineRoot, true);
    // ProtectSystem=strict leaves the file system read-only for the service apart from the listed
    // folders, so this one must join the list before its line ends.
    if (!definition.kelto_install_dir.empty()) {
        out << " " << SystemdPathWord(definition.kelto_install_dir, true);
    }
    out << "\n"
        << "ProtectKernelTunables=yes\n"
        << "ProtectKernelModules=yes\n"
        << "ProtectKernelLogs=yes\n"
        << "ProtectControlGroups=yes\n"
        << "ProtectClock=yes\n"
        << "ProtectHostname=yes\n"
        << "RestrictSUIDSGID=yes\n"
        << "RestrictRealtime=yes\n"
        << "RestrictNamespaces=yes\n"
        << "LockPersonality=yes\n"
        << "SystemCallArchitectures=native\n"
        // A call outside the set fails with EPERM, which the service logs,
        // instead of ending the process.
        << "SystemCallFilter=@system-service\n"
        << "SystemCallErrorNumber=EPERM\n"
        << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
        << "\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    return out.str();
}

bool IsSafeServiceProgram(const std::filesystem::path& program, std::string& reason) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(program, error);
    if (error) {
        reason = program.string();
        return false;
    }
    // Goes from the program up to the root folder: for /opt/kelto/bin/server it tests the file,
    // bin, kelto, opt and /. Whoever may write to a folder can swap what lies in it, so a single
    // parent that fails refuses the whole path.
    std::filesystem::path current = absolute;
    bool first = true;
    for (;;) {
        struct stat info {};
        // lstat looks at a link itself, which is neither a regular file nor a folder, so a
        // symbolic link is refused wherever it stands in the path.
        if (::lstat(current.c_str(), &info) != 0) {
            reason = current.string() + " (" + std::strerror(errno) + ")";
            return false;
        }
        // In a sticky folder only root and the owners of the entry or the folder may rename or
        // remove an entry. Mode 1777 therefore passes, while 0777 and 0775 do not.
        const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if (first && !S_ISREG(info.st_mode)) {
            reason = current.string() + " (not a regular file)";
            return false;
        }
        if (!first && !S_ISDIR(info.st_mode)) {
            reason = current.string() + " (not a folder)";
            return false;
        }
        if (info.st_uid != 0) {
            reason = current.string() + " (not owned by root)";
            return false;
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
            reason = current.string() + " (writable by group or others)";
            return false;
        }
        // Tested last, so the root folder is checked too. The parent of / is / again, and without
        // this test the loop would not end.
        if (current == current.root_path()) {
            return true;
        }
        current = current.parent_path();
        first = false;
    }
}

bool IsRecordsServiceHeld(const std::string& name) {
    return RunnerAlive(name);
}

// Returns 3 when there is nothing to run, 1 when the signals or the program could not be started,
// and 0 otherwise, even when the program failed and is not to be restarted. The record is read
// once, so a changed record takes effect with the next runner.
int RunServiceSupervisor(const std::string& name) {
    std::error_code error;
    const auto record = QueryService(name, error);
    const auto runner_file = RunnerFile(name);
    if (!record || runner_file.empty()) {
        return 3;
    }
    const std::vector<std::string> words = SplitBinaryPath(record->binary_path);
    if (words.empty()) {
        return 3;
    }

    // Blocked before the first start, so the exit of a program that ends at once stays pending for
    // signal_fd. Unblocked, a stop signal would by default end the runner and leave its program
    // running.
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        return 1;
    }
    // Wait for the next signal, at most `timeout_ms` (-1: for ever); 0 when
    // none came.
    auto next_signal = [signal_fd](int timeout_ms) -> int {
        pollfd watched{signal_fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeout_ms);
        if (ready <= 0) {
            return 0;
        }
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            return 0;
        }
        return static_cast<int>(info.ssi_signo);
    };

    std::vector<char*> argv;
    for (const auto& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // A started program inherits the signal mask. Without this empty one SIGTERM would begin
    // blocked in it, and a stop passed on below might never take effect.
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    bool stopping = false;
    int result = 0;
    while (!stopping) {
        pid_t child = -1;
        // A program that cannot be started is not tried again, unlike one that starts and then
        // fails.
        if (::posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), environ) != 0) {
            result = 1;
            break;
        }
        int status = 0;
        for (;;) {
            const int signal = next_signal(-1);
            // Both signals are passed on as SIGTERM. The pid cannot belong to another process yet,
            // because the child is reaped only by the waitpid below. The loop then goes on until
            // the program has exited, with no time limit.
            if (signal == SIGTERM || signal == SIGINT) {
                stopping = true;
                ::kill(child, SIGTERM);
            }
            // Asked after each wake, whatever the signal, because pending signals of one kind
            // merge into one. WNOHANG keeps the loop free to take a stop while the program runs.
            const pid_t reaped = ::waitpid(child, &status, WNOHANG);
            if (reaped == child) {
                break;
            }
        }
        // A nonzero exit and an end by a signal both count as failure; an exit with 0 ends the
        // supervision without a restart.
        const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (stopping || !failed || record->failure_restart_ms == 0) {
            break;
        }
        // A stop during the pause ends the runner without a new start.
        const auto deadline_ms = static_cast<int>(record->failure_restart_ms);
        // When the time runs out this gives 0, which is no stop, so the loop starts the program
        // again.
        const int signal = next_signal(deadline_ms);
        stopping = signal == SIGTERM || signal == SIGINT;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::close(signal_fd);
    return result;
}

}  // namespace taliq::platform
