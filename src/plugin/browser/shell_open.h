#pragma once

// Opening an address in the desktop user's own browser: only http and https
// addresses, "xdg-open" started by argument vector, and never as root. The
// wizard runs as root (it installs a service); it then opens the address as
// the desktop user who started it (SUDO_UID or PKEXEC_UID), and when there is
// none the address is only logged, for the caller to show for copying.

#include <string>
#include <sys/types.h>

namespace taliq::browser {

enum class ShellOpenResult {
    kStarted,
    kRefused,       // not an http or https address (or not https when asked for)
    kShowForCopy,   // root without a desktop user: nobody to open it as
    kFailed,        // the program could not be started
};

struct ShellOpenOptions {
    // The update address is opened only over https.
    bool https_only = false;
    // The opener: a name looked up in PATH, or a path.
    std::string program = "xdg-open";
};

// Any thread. Does not wait for the program.
ShellOpenResult ShellOpen(const std::string& address, const ShellOpenOptions& options = {});

// True for "http://..." and "https://..." (scheme in any case) with a host.
bool IsWebAddress(const std::string& address, bool https_only = false);

// The user to open as when running as root: SUDO_UID, else PKEXEC_UID, when
// it names a user other than root; -1 otherwise.
uid_t DesktopUserId();

}  // namespace taliq::browser
