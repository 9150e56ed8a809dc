#pragma once

// Diagnostic texts written into the system-information log at start-up.

#include <cstdint>
#include <string>
#include <vector>

namespace taliq::base {

// "Logical Disk Number:<n>\n", then one line per fixed disk:
// "<root> total space:<size>, free space:<size>\n" or "<root> device not ready\n".
std::string GetDiskInfoText();

// One entry per installed service, sorted by name:
// "<display name> <state word> \n " (the blanks are part of the text).
std::string GetServiceStatusText();

// A disk size as the disk text writes it: above 1 GiB in GiB ("1.000000 GB"),
// otherwise in MiB ("1024.000000 MB").
std::string FormatDiskSize(std::uint64_t bytes);

// The state word of a service state number (1 stopped, 2 start pending,
// 4 running, 5 continue pending, 6 pause pending, 7 paused).
std::string ServiceStateWord(std::uint32_t state);

}  // namespace taliq::base
