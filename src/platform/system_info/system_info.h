#pragma once

// What the machine and the running program are: executable path, kernel
// version, environment, disks and installed services.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace taliq::platform {

// The running executable's full path (/proc/self/exe); empty when unknown.
std::filesystem::path ExecutablePath();

// The kernel release's first two numbers ("6.1.0-18-amd64" -> 6, 1).
bool KernelVersion(std::uint32_t& major, std::uint32_t& minor);

// Calls `visit` with every "NAME=value" entry of the process environment.
void ForEachEnvironmentEntry(const std::function<void(std::string_view)>& visit);

// A mounted disk. Disks are the mounts of block devices and the root
// filesystem, one per device.
struct DiskRecord {
    std::string root;  // mount point
    bool fixed = true;
    bool ready = false;  // sizes are known
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to this process's user
};
std::vector<DiskRecord> ListDisks();

// The installed services: one record file "<name>.service" each under
// <machine root>/services/, lines "Key=Value". Listing reads "DisplayName"
// (the name when absent), "Pid" (running while that process lives, stopped
// otherwise) and an optional numeric "State" that overrides the pid.
inline constexpr const char* kServiceRecordExtension = ".service";
enum ServiceState : std::uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServiceContinuePending = 5,
    kServicePausePending = 6,
    kServicePaused = 7,
};
struct ServiceRecord {
    std::string name;
    std::string display_name;
    std::uint32_t state = kServiceStopped;
};
std::filesystem::path ServicesFolder();
enum class ServiceListResult {
    kOk,
    kOpenFailed,       // the services folder cannot be opened
    kEnumerateFailed,  // reading its entries failed part-way
};
// Sorted by name. A missing services folder is an empty list.
ServiceListResult ListServices(std::vector<ServiceRecord>& services, std::error_code& error);

}  // namespace taliq::platform
