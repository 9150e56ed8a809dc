/*
 * Turns what the platform layer reports about disks and services into text. Each report function
 * fetches a list and appends one entry for each item it shows. Sizes go through FormatDiskSize and
 * state numbers through ServiceStateWord, so the wording of an entry is settled in those two.
 * Nothing is kept between calls.
 */
#include "common/base/system/system_info.h"

#include "common/base/system/text.h"
#include "platform/system_info/system_info.h"

namespace taliq::base {

namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMiB = 1048576;

}  // namespace

std::string FormatDiskSize(std::uint64_t bytes) {
    // Exactly 1 GiB fails both tests and stays in MB; 1610612736 bytes pass the second and give
    // "1.500000 GB".
    if ((bytes >> 32) != 0 || bytes > kGiB) {
        return FormatFixed(static_cast<double>(bytes) / static_cast<double>(kGiB)) + " GB";
    }
    return FormatFixed(static_cast<double>(bytes) / static_cast<double>(kMiB)) + " MB";
}

std::string GetDiskInfoText() {
    const auto disks = platform::ListDisks();
    std::string text = "Logical Disk Number:" + std::to_string(disks.size()) + "\n";
    for (const auto& disk : disks) {
        // A disk skipped here was still counted in the heading, so the number there can exceed the
        // lines that follow.
        if (!disk.fixed) {
            continue;
        }
        text += disk.root;
        if (disk.ready) {
            text += " total space:" + FormatDiskSize(disk.total_bytes) +
                    ", free space:" + FormatDiskSize(disk.free_bytes);
        } else {
            text += " device not ready";
        }
        text += "\n";
    }
    return text;
}

std::string ServiceStateWord(std::uint32_t state) {
    switch (state) {
        case 1:
            return "STOPPED  ";
        case 2:
            return "START  ";
        case 4:
            return "RUNNING  ";
        case 5:
            return "SUSPEND";
        case 6:
            return "PAUSING ";
        case 7:
            return "PAUSED ";
        // Number 3 has no case of its own and ends here, as do 0 and everything above 7.
        default:
            return "UNKNOWN  ";
    }
}

std::string GetServiceStatusText() {
    std::vector<platform::ServiceRecord> services;
    std::error_code error;
    switch (platform::ListServices(services, error)) {
        case platform::ServiceListResult::kOpenFailed:
            return "OpenSCManager Eorror/n";
        case platform::ServiceListResult::kEnumerateFailed:
            return " EnumServicesStatus Eorror/n";
        case platform::ServiceListResult::kOk:
            break;
    }
    std::string text;
    for (const auto& service : services) {
        text += service.display_name + " " + ServiceStateWord(service.state) + " \n ";
    }
    return text;
}

}  // namespace taliq::base
