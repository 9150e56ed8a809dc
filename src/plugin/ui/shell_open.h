#pragma once

// Opening an address in the desktop's browser. Only http and https addresses
// (https only where asked) are opened, always by argument vector through
// xdg-open. The wizard may run as root (sudo, pkexec): then the browser is
// started as the desktop user those name, never as root; without one the
// address is handed back to be shown for copying.

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace taliq::ui {

enum class ShellOpenOutcome { kOpened, kRefused, kShowForCopy, kFailed };

struct ShellOpenPlan {
    ShellOpenOutcome outcome = ShellOpenOutcome::kRefused;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

struct ShellOpenContext {
    uid_t euid = 0;
    // The environment the wizard runs with.
    std::map<std::string, std::string> env;
    // Looks a uid up; nullopt when unknown.
    std::optional<DesktopUser> (*lookup)(uid_t) = nullptr;
};

// True for "http://host..." and "https://host..." (scheme case-insensitive,
// no control characters or blanks); `https_only` refuses http.
bool IsOpenableAddress(const std::string& url, bool https_only);

// What opening `url` takes in `context`: the command and its environment.
ShellOpenPlan PlanShellOpen(const std::string& url, bool https_only, const ShellOpenContext& context);

// The running process's context.
ShellOpenContext CurrentShellOpenContext();

// Plans and starts (through the backend); kOpened only when the program started.
ShellOpenOutcome ShellOpen(const std::string& url, bool https_only = false);

}  // namespace taliq::ui
