/*
 * Finds processes by reading /proc and can end one by pid. The listing keeps only processes whose
 * starting environment leads to the same machine root as the caller's, then names each from its
 * command line. Processes may end at any moment during the scan, so unreadable entries yield empty
 * or default values instead of errors.
 */
#include "platform/process_list/process_list.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/machine_root/machine_root.h"

namespace taliq::platform {

namespace {

bool ParsePid(const std::string& text, pid_t& pid) {
    // Nine digits at most keeps the value below 1000000000, which fits a 32-bit pid_t. Other names
    // in /proc, such as "self", fail the digit test.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    return pid > 0;
}

std::string StartedName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    // Arguments are separated by zero bytes, so "/usr/bin/tool", zero, "-v" yields "tool".
    std::getline(in, first, '\0');
    const auto slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

// The machine root a process was started under; the default one when its
// environment does not name one or cannot be read (kernel threads).
std::string MachineRootOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(kMachineRootVariable) + "=";
    for (std::string entry; std::getline(in, entry, '\0');) {
        // An entry with nothing after the '=' does not match, so an empty setting counts as the
        // default root.
        if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0) {
            return entry.substr(prefix.size());
        }
    }
    return kDefaultMachineRoot;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> processes;
    const std::string machine = MachineRoot().string();
    std::error_code error;
    // The error_code forms keep a failing scan from throwing; the loop then ends and the entries
    // found so far are returned.
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        pid_t pid = 0;
        if (ParsePid(it->path().filename().string(), pid) && MachineRootOf(pid) == machine) {
            processes.push_back({pid, StartedName(pid)});
        }
    }
    return processes;
}

std::filesystem::path ProcessExecutable(pid_t pid, std::error_code& error) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

bool KillProcess(pid_t pid, std::error_code& error) {
    error.clear();
    // True means the signal was sent; the process may still be visible for a while.
    if (::kill(pid, SIGKILL) != 0) {
        error = {errno, std::generic_category()};
        return false;
    }
    return true;
}

}  // namespace taliq::platform
