/*
 * Starts an outside program on a web address and reports whether it got going. ShellOpen checks
 * the address, picks an account when the process is root, finds the program, and builds the
 * argument and environment arrays before it forks twice. The grandchild switches to the account
 * and runs the program, while a close-on-exec pipe tells the parent whether that worked. Nothing
 * is kept between calls.
 */
#include "plugin/browser/shell_open.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"

extern char** environ;

namespace taliq::browser {
namespace {

// The program's full path: as given when it names a folder, else the first
// executable of that name in PATH.
std::string FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        // For "/a:/b" start goes 0, 3, 6; 6 is past the length of 5, so the loop ends.
        start = end + 1;
    }
    return {};
}

std::optional<uid_t> ParseUid(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success.
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number from 1 to 0x7FFFFFFF: "1000" passes, "0" and "1000x" do not,
    // and "-1" wraps to a value above the limit.
    if (errno != 0 || *end != '\0' || value == 0 || value > 0x7FFFFFFFul) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
};

// An unknown uid can give a return of 0 with found left null, so both are tested. The strings of
// entry point into buffer and are copied into the Account before buffer goes.
std::optional<Account> FindAccount(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return Account{uid, entry.pw_gid, entry.pw_name, entry.pw_dir};
}

}  // namespace

bool IsWebAddress(const std::string& address, bool https_only) {
    // unsigned char lets UTF-8 bytes from 0x80 up pass; as negative chars they would count as
    // below 0x20.
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) {
        return false;
    }
    gchar* lower = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    const std::string scheme = lower;
    g_free(lower);
    const char* host = g_uri_get_host(uri);
    const bool has_host = host != nullptr && *host != '\0';
    g_uri_unref(uri);
    return has_host && (scheme == "https" || (!https_only && scheme == "http"));
}

// A variable that does not parse falls through to the next one. The -1 cannot clash with a real
// result, as ParseUid stops at 0x7FFFFFFF.
uid_t DesktopUserId() {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        if (auto uid = ParseUid(std::getenv(name))) {
            return *uid;
        }
    }
    return static_cast<uid_t>(-1);
}

ShellOpenResult ShellOpen(const std::string& address, const ShellOpenOptions& options) {
    if (!IsWebAddress(address, options.https_only)) {
        base::LogRecord() << "ShellOpen refused: " << base::ServerTextForLog(address);
        return ShellOpenResult::kRefused;
    }
    std::optional<Account> account;
    if (::geteuid() == 0) {
        const uid_t uid = DesktopUserId();
        if (uid != static_cast<uid_t>(-1)) {
            account = FindAccount(uid);
        }
        if (!account) {
            base::LogRecord() << "ShellOpen: no desktop user to open as; the address is "
                              << base::ServerTextForLog(address);
            return ShellOpenResult::kShowForCopy;
        }
    }
    const std::string program = FindProgram(options.program);
    if (program.empty()) {
        base::LogRecord() << "ShellOpen: " << options.program << " not found";
        return ShellOpenResult::kFailed;
    }

    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> environment;
    // Root's own values are left out here, so the account's values added below are not duplicates.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (account && (text.rfind("HOME=", 0) == 0 || text.rfind("USER=", 0) == 0 ||
                        text.rfind("LOGNAME=", 0) == 0)) {
            continue;
        }
        environment.push_back(std::move(text));
    }
    if (account) {
        environment.push_back("HOME=" + account->home);
        environment.push_back("USER=" + account->name);
        environment.push_back("LOGNAME=" + account->name);
    }
    // Taken once environment has stopped growing: a reallocation would leave these pointers
    // dangling.
    std::vector<char*> envp;
    for (auto& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program_copy = program;
    std::string address_copy = address;
    char* argv[] = {program_copy.data(), address_copy.data(), nullptr};

    int status_pipe[2];
    // A successful exec closes the write end by itself, and the parent reads end of file; a
    // failure sends the errno.
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        return ShellOpenResult::kFailed;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return ShellOpenResult::kFailed;
    }
    if (child == 0) {
        // The opener runs as a grandchild, so nobody has to wait for it.
        ::close(status_pipe[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            int error = 0;
            // Groups and gid go first, since after setuid the process no longer has the right to
            // change them.
            if (account && (::setgroups(1, &account->gid) != 0 || ::setgid(account->gid) != 0 ||
                            ::setuid(account->uid) != 0)) {
                error = errno;
            } else {
                const int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    ::dup2(null, 0);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                }
                ::execve(argv[0], argv, envp.data());
                error = errno;
            }
            [[maybe_unused]] ssize_t written = ::write(status_pipe[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(status_pipe[1]);
    // The parent's write end is closed by now; left open, it would keep the read below from seeing
    // end of file.
    int child_status = 0;
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status_pipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    // Started means that the second fork worked (exit status 0) and that the pipe closed without
    // data (got is 0). After a failed exec got is the size of an int and error holds, say, 2 for
    // ENOENT.
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0 || got != 0) {
        base::LogRecord() << "ShellOpen: " << program << " could not be started: "
                          << std::strerror(error);
        return ShellOpenResult::kFailed;
    }
    base::LogRecord() << "ShellOpen " << base::ServerTextForLog(address);
    return ShellOpenResult::kStarted;
}

}  // namespace taliq::browser
