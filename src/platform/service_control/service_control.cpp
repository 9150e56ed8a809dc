/*
 * Keeps service records and reported states as key=value text files under the machine root, and
 * passes states to the service manager's socket and events to syslog. The writers build the whole
 * text first and hand it to the atomic file writer. The queries share one line reader and start
 * from the defaults of the structs, so an absent field keeps its default. File names come from a
 * checked service or source name, and an empty path stands for a refused name.
 */
#include "platform/service_control/service_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/machine_root/machine_root.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::platform {
namespace {

constexpr std::size_t kMaxEventText = 255;
// Service names become file names.
bool IsValidName(std::string_view name) {
    // The limit leaves room for the suffixes added later: 200 bytes plus .service and .new make
    // 212, under the 255 bytes Linux file systems commonly allow for one name.
    if (name.empty() || name.size() > 200 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == '\0' || c == '\n') {
            return false;
        }
    }
    return true;
}

// A line break in a value would start a new line in the file and could be read back as another
// field, so each one becomes a blank. The length stays the same.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

bool ReadFields(const std::filesystem::path& file,
                std::vector<std::pair<std::string, std::string>>& fields,
                std::error_code& error) {
    std::ifstream in(file);
    if (!in) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Only the first equals sign separates, so a value may hold more of them:
        // BinaryPath="/opt/a=b" gives "/opt/a=b" with its quotes. Lines without one are skipped.
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return true;
}

}  // namespace

const char* ServiceStateName(ServiceRunState state) {
    switch (state) {
        case ServiceRunState::kStopped:
            return "stopped";
        case ServiceRunState::kStartPending:
            return "start-pending";
        case ServiceRunState::kStopPending:
            return "stop-pending";
        case ServiceRunState::kRunning:
            return "running";
    }
    return "unknown";
}

std::filesystem::path ServiceConfigFile(std::string_view name) {
    if (!IsValidName(name)) {
        return {};
    }
    return MachineRoot() / "services" / (std::string(name) + ".service");
}

bool InstallService(const ServiceConfig& record, std::error_code& error) {
    error.clear();
    const auto file = ServiceConfigFile(record.name);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (MachineFolder("services", error).empty()) {
        return false;
    }
    // The keys the service list (system information) reads as well.
    std::ostringstream out;
    out << "DisplayName=" << OneLine(record.display_name) << "\n"
        << "BinaryPath=" << OneLine(record.binary_path) << "\n"
        << "Type=" << OneLine(record.type) << "\n"
        << "StartType=" << OneLine(record.start_type) << "\n"
        << "ErrorControl=" << OneLine(record.error_control) << "\n"
        << "Account=" << OneLine(record.account) << "\n";
    // One line for each dependency; QueryService appends them again in the same order.
    for (const auto& dependency : record.dependencies) {
        out << "Dependency=" << OneLine(dependency) << "\n";
    }
    // Left out when 0, which is also the default when the record is read back.
    if (record.failure_restart_ms != 0) {
        out << "FailureRestartMs=" << record.failure_restart_ms << "\n";
    }
    // The new text goes beside the file, in the same folder, because a rename replaces a file
    // atomically only within one file system.
    auto temp = file;
    temp += ".new";
    return WriteFileAtomically(file, temp, out.str(), 0660, error);
}

bool UninstallService(std::string_view name, std::error_code& error) {
    error.clear();
    const auto file = ServiceConfigFile(name);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // A record that is already gone counts as removed, so the call can be repeated.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

std::optional<ServiceConfig> QueryService(std::string_view name, std::error_code& error) {
    error.clear();
    const auto file = ServiceConfigFile(name);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    if (!ReadFields(file, fields, error)) {
        return std::nullopt;
    }
    ServiceConfig record;
    record.name = std::string(name);
    // Unknown fields are passed over. For a repeated field the last line wins, except Dependency,
    // where each line adds an entry. A restart delay without a leading number reads as 0, which
    // means no restart.
    for (const auto& [field, value] : fields) {
        if (field == "DisplayName") record.display_name = value;
        else if (field == "BinaryPath") record.binary_path = value;
        else if (field == "Type") record.type = value;
        else if (field == "StartType") record.start_type = value;
        else if (field == "ErrorControl") record.error_control = value;
        else if (field == "Account") record.account = value;
        else if (field == "Dependency") record.dependencies.push_back(value);
        else if (field == "FailureRestartMs")
            record.failure_restart_ms = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    return record;
}

std::filesystem::path ServiceStatusFile(std::string_view name) {
    if (!IsValidName(name)) {
        return {};
    }
    return MachineRoot() / "run" / (std::string(name) + ".status");
}

// The file and the notifications do not depend on each other: the service manager is told even
// when the write failed, and the return value and error speak of the file alone. A refused name
// ends the call before either.
bool ReportServiceStatus(std::string_view name, const ServiceStatus& status,
                         std::error_code& error) {
    error.clear();
    const auto file = ServiceStatusFile(name);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    bool written = false;
    if (!MachineFolder("run", error).empty()) {
        std::ostringstream out;
        out << "state=" << ServiceStateName(status.state) << "\n"
            << "exit_code=" << status.exit_code << "\n"
            << "pid=" << status.pid << "\n";
        auto temp = file;
        temp += ".new";
        written = WriteFileAtomically(file, temp, out.str(), 0660, error);
    }
    // A separate error, because NotifyServiceManager clears the one it is given and would wipe out
    // the file's error.
    std::error_code notify_error;
    NotifyServiceManager(std::string("STATUS=") + ServiceStateName(status.state), notify_error);
    // The STATUS text is for display; READY=1 and STOPPING=1 are what systemd acts on.
    // Start-pending and stopped send the text alone.
    if (status.state == ServiceRunState::kRunning) {
        NotifyServiceManager("READY=1", notify_error);
    } else if (status.state == ServiceRunState::kStopPending) {
        NotifyServiceManager("STOPPING=1", notify_error);
    }
    return written;
}

std::optional<ServiceStatus> ReadServiceStatus(std::string_view name, std::error_code& error) {
    error.clear();
    const auto file = ServiceStatusFile(name);
    if (file.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    if (!ReadFields(file, fields, error)) {
        return std::nullopt;
    }
    // Starts as stopped, so a state name that matches none, such as "unknown", reads back as
    // stopped.
    ServiceStatus status;
    for (const auto& [field, value] : fields) {
        if (field == "state") {
            for (auto state : {ServiceRunState::kStopped, ServiceRunState::kStartPending,
                               ServiceRunState::kStopPending, ServiceRunState::kRunning}) {
                if (value == ServiceStateName(state)) {
                    status.state = state;
                }
            }
        } else if (field == "exit_code") {
            status.exit_code = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (field == "pid") {
            status.pid = std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    return status;
}

bool NotifyServiceManager(std::string_view message, std::error_code& error) {
    error.clear();
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    // No manager is listening. The error stays clear so that a caller can tell this from a failed
    // send.
    if (socket_path == nullptr || socket_path[0] == '\0') {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socket_path);
    // sun_path holds 108 bytes on Linux, so at most 107 are accepted and the zeroed array still
    // ends in a NUL.
    if ((socket_path[0] != '/' && socket_path[0] != '@') || length >= sizeof(address.sun_path)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    std::memcpy(address.sun_path, socket_path, length);
    // '@' is only the written form; the real abstract name starts with a NUL byte.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    // Counts just the bytes in use, because in an abstract name every byte up to the length
    // belongs to the name, trailing NULs too. For /run/systemd/notify it is 2 + 19 = 21.
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), address_length);
    if (sent < 0) {
        error = std::error_code(errno, std::generic_category());
    }
    ::close(fd);
    return sent >= 0;
}

std::filesystem::path EventLogFile(std::string_view source) {
    if (!IsValidName(source)) {
        return {};
    }
    return MachineRoot() / "eventlog" / (std::string(source) + ".log");
}

void WriteEventLogEntry(std::string_view source, std::string_view text) {
    // Cut first, then flattened, so the entry has at most 255 bytes and stays one line in both
    // logs.
    const std::string entry = OneLine(text.substr(0, kMaxEventText));
    const std::string ident(source);
    {
        // openlog keeps the pointer: hold the text for the one call.
        static std::mutex syslog_mutex;
        std::lock_guard<std::mutex> lock(syslog_mutex);
        ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
        ::syslog(LOG_INFO, "%s", entry.c_str());
        ::closelog();
    }
    std::error_code error;
    // syslog has the entry by now, so a source name unfit for a file, or a missing folder, costs
    // only the line in the file.
    const auto file = EventLogFile(source);
    if (file.empty() || MachineFolder("eventlog", error).empty()) {
        return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        return;
    }
    const std::string line = entry + "\n";
    // One write of an O_APPEND file: entries of several processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace taliq::platform
