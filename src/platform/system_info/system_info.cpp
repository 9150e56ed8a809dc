/*
 * Answers questions about the machine by reading the kernel's own views of it (/proc, uname, stat
 * calls) and the service records on disk. Nothing is cached: each call reads afresh, and the
 * functions share no state beyond the process environment. The text helpers at the top serve the
 * kernel version and the service listing, where a record's pid is turned into a state by probing
 * the process. Failures come back as an empty path, false, a record that is not ready or a result
 * code.
 */
#include "platform/system_info/system_info.h"

#include <mntent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>

#include "platform/machine_root/machine_root.h"

extern char** environ;

namespace taliq::platform {

namespace {

// Accepts the text only when digits fill it to the end, so an empty string, a sign or an
// overflowing number gives false. With "12x" the result is false too, though value already holds
// 12.
bool ParseUnsigned(std::string_view text, std::uint32_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Signal 0 delivers nothing and only checks that the process could be signalled. EPERM still means
// alive: the process exists but belongs to another account.
bool ProcessAlive(std::uint32_t pid) {
    // For kill, pid 0 means the caller's own process group, so without this test a record with no
    // pid would count as running.
    if (pid == 0) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

}  // namespace

std::filesystem::path ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// Major may already be written when the minor number fails to parse, so use both only after true.
bool KernelVersion(std::uint32_t& major, std::uint32_t& minor) {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return false;
    }
    const std::string_view release(name.release);
    const auto first_dot = release.find('.');
    if (first_dot == std::string_view::npos) {
        return false;
    }
    auto rest = release.substr(first_dot + 1);
    // The minor number ends at the first non-digit: "5.15-rc1" leaves "15-rc1", cut at 2 to give
    // 15. When digits run to the end the search returns npos, which min brings down to the length.
    const auto minor_end = std::min(rest.find_first_not_of("0123456789"), rest.size());
    return ParseUnsigned(release.substr(0, first_dot), major) &&
           ParseUnsigned(rest.substr(0, minor_end), minor);
}

// The views point straight into the environment block, so visit must not change the environment
// during the walk and must copy what it wants to keep.
void ForEachEnvironmentEntry(const std::function<void(std::string_view)>& visit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        visit(*entry);
    }
}

std::vector<DiskRecord> ListDisks() {
    std::vector<DiskRecord> disks;
    std::set<dev_t> seen;
    FILE* mounts = ::setmntent("/proc/self/mounts", "r");
    std::vector<std::string> roots;
    if (mounts != nullptr) {
        struct mntent entry {};
        char buffer[4096];
        while (::getmntent_r(mounts, &entry, buffer, sizeof(buffer)) != nullptr) {
            const std::string_view source(entry.mnt_fsname);
            const std::string_view dir(entry.mnt_dir);
            if (dir == "/" || source.rfind("/dev/", 0) == 0) {
                roots.emplace_back(dir);
            }
        }
        ::endmntent(mounts);
    }
    // The root filesystem is listed even when the mount table could not be read. Placed first, it
    // claims its device before other mounts of it.
    if (std::find(roots.begin(), roots.end(), "/") == roots.end()) {
        roots.insert(roots.begin(), "/");
    }
    for (const auto& root : roots) {
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0) {
            // A mount point that cannot be examined is still reported, as not ready with zero
            // sizes. Its device is unknown, so it takes no part in the duplicate check.
            disks.push_back(DiskRecord{root, true, false, 0, 0});
            continue;
        }
        // Bind mounts (files a container mounts from the host disk) are the
        // same device again; only directories count as disks.
        if (!S_ISDIR(info.st_mode) || !seen.insert(info.st_dev).second) {
            continue;
        }
        DiskRecord disk{root, true, false, 0, 0};
        struct statvfs sizes {};
        if (::statvfs(root.c_str(), &sizes) == 0) {
            disk.ready = true;
            // Block counts are in units of f_frsize, and the cast makes the product 64-bit: 1000
            // blocks of 4096 give 4096000 bytes. Free space uses f_bavail, which leaves out blocks
            // reserved for root.
            disk.total_bytes = static_cast<std::uint64_t>(sizes.f_blocks) * sizes.f_frsize;
            disk.free_bytes = static_cast<std::uint64_t>(sizes.f_bavail) * sizes.f_frsize;
        }
        disks.push_back(disk);
    }
    return disks;
}

std::filesystem::path ServicesFolder() {
    return MachineRoot() / "services";
}

ServiceListResult ListServices(std::vector<ServiceRecord>& services, std::error_code& error) {
    services.clear();
    error.clear();
    const auto folder = ServicesFolder();
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            error.clear();
            return ServiceListResult::kOk;  // nothing installed yet
        }
        return ServiceListResult::kOpenFailed;
    }
    // A failed increment sets error and turns the iterator into the end one, so the loop stops and
    // the check after it sees the failure. Checks on single entries use entry_error to keep that
    // signal intact.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        std::error_code entry_error;
        // is_regular_file follows links, so links have to be ruled out separately.
        if (path.extension() != kServiceRecordExtension || it->is_symlink(entry_error) ||
            !it->is_regular_file(entry_error)) {
            continue;
        }
        ServiceRecord record;
        record.name = path.stem().string();
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::uint32_t pid = 0;
        std::uint32_t state = 0;
        while (std::getline(in, line)) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const auto key = Trim(std::string_view(line).substr(0, equals));
            const auto value = Trim(std::string_view(line).substr(equals + 1));
            if (key == "DisplayName") {
                record.display_name = value;
            } else if (key == "Pid") {
                ParseUnsigned(value, pid);
            } else if (key == "State") {
                ParseUnsigned(value, state);
            }
        }
        if (record.display_name.empty()) {
            record.display_name = record.name;
        }
        // A non-zero State wins even over a dead pid: State=3 reads as stop pending. Zero or no
        // State leaves the decision to the pid.
        record.state = state != 0 ? state : ProcessAlive(pid) ? kServiceRunning : kServiceStopped;
        services.push_back(std::move(record));
    }
    if (error) {
        // A partial list is dropped, so callers never take it for the full set.
        services.clear();
        return ServiceListResult::kEnumerateFailed;
    }
    std::sort(services.begin(), services.end(),
              [](const ServiceRecord& a, const ServiceRecord& b) { return a.name < b.name; });
    return ServiceListResult::kOk;
}

}  // namespace taliq::platform
