/*
 * Scans the process's own status text for its tracer entry; an unreadable file counts as no
 * debugger.
 */
#include "platform/debugger/debugger.h"

#include <fstream>
#include <string>

namespace taliq::platform {

bool IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            const auto digits = line.find_first_of("0123456789");
            // A value of 0 gives false, 1234 gives true.
            return digits != std::string::npos && line.compare(digits, std::string::npos, "0") != 0;
        }
    }
    return false;
}

}  // namespace taliq::platform
