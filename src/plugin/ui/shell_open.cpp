/*
 * Opens a web address by first planning, then starting. ShellOpen gathers the process's user id
 * and environment, hands them to PlanShellOpen, and gives the resulting argument vector and
 * environment to the backend's Spawn. The planning step reads no process state itself: what it
 * knows comes through its context argument, account lookup included, so its branches can be
 * exercised with made-up values. A plan whose outcome is not kOpened carries no command.
 */
#include "plugin/ui/shell_open.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>

#include "common/base/log/log.h"
#include "plugin/ui/backend.h"

extern char** environ;

namespace taliq::ui {
namespace {

std::optional<DesktopUser> LookupUser(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown uid gives return code 0 with found left null, so both are tested. The name and
    // home pointers lead into buffer and are copied into strings before it is freed; an entry too
    // big for it counts as unknown.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return DesktopUser{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
}

std::optional<uid_t> ParseUid(const std::string& text) {
    // Ten digits are enough for the highest accepted value, 2147483647, and keep a 64-bit sum from
    // overflowing.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Zero is refused so that root cannot be named as the desktop user; "1000" passes as 1000.
    if (value == 0 || value > 0x7fffffffUL) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char may hold for bytes above
        // 0x7f.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

bool IsOpenableAddress(const std::string& url, bool https_only) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    const std::string lower = Lower(url.substr(0, 8));
    std::size_t host_start = 0;
    if (lower.rfind("https://", 0) == 0) {
        host_start = 8;
    } else if (!https_only && lower.rfind("http://", 0) == 0) {
        host_start = 7;
    } else {
        return false;
    }
    return url.size() > host_start && url[host_start] != '/';
}

ShellOpenPlan PlanShellOpen(const std::string& url, bool https_only, const ShellOpenContext& context) {
    ShellOpenPlan plan;
    if (!IsOpenableAddress(url, https_only)) {
        plan.outcome = ShellOpenOutcome::kRefused;
        return plan;
    }
    auto get = [&](const char* key) -> std::string {
        auto it = context.env.find(key);
        return it == context.env.end() ? std::string() : it->second;
    };
    // The desktop session's variables; nothing else of the wizard's environment.
    const char* kept[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LC_ALL"};
    if (context.euid != 0) {
        for (const char* key : kept) {
            if (auto value = get(key); !value.empty()) plan.env.push_back(std::string(key) + "=" + value);
        }
        for (const char* key : {"HOME", "USER", "LOGNAME", "PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (auto value = get(key); !value.empty()) plan.env.push_back(std::string(key) + "=" + value);
        }
        plan.outcome = ShellOpenOutcome::kOpened;
        plan.argv = {"xdg-open", url};
        return plan;
    }
    // SUDO_UID wins; PKEXEC_UID is read when that is absent or does not parse, not when its
    // account is unknown.
    std::optional<uid_t> uid = ParseUid(get("SUDO_UID"));
    if (!uid) {
        uid = ParseUid(get("PKEXEC_UID"));
    }
    std::optional<DesktopUser> user;
    if (uid && context.lookup) {
        user = context.lookup(*uid);
    }
    if (!user || user->uid == 0) {
        plan.outcome = ShellOpenOutcome::kShowForCopy;
        return plan;
    }
    for (const char* key : kept) {
        if (auto value = get(key); !value.empty()) plan.env.push_back(std::string(key) + "=" + value);
    }
    // Derived from the target account, not from root's session: uid 1000 gets /run/user/1000 and
    // the bus socket beneath it.
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    plan.env.push_back("HOME=" + user->home);
    plan.env.push_back("USER=" + user->name);
    plan.env.push_back("LOGNAME=" + user->name);
    plan.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    plan.env.push_back("XDG_RUNTIME_DIR=" + runtime);
    plan.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    // setpriv changes the ids before xdg-open starts; --init-groups replaces root's supplementary
    // groups with the user's, and -- ends setpriv's own options.
    plan.argv = {"setpriv",
                 "--reuid=" + std::to_string(user->uid),
                 "--regid=" + std::to_string(user->gid),
                 "--init-groups",
                 "--",
                 "xdg-open",
                 url};
    plan.outcome = ShellOpenOutcome::kOpened;
    return plan;
}

ShellOpenContext CurrentShellOpenContext() {
    ShellOpenContext context;
    context.euid = geteuid();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        // Splits at the first equals sign, so A=b=c stores b=c under A.
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            context.env[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    context.lookup = &LookupUser;
    return context;
}

ShellOpenOutcome ShellOpen(const std::string& url, bool https_only) {
    const ShellOpenPlan plan = PlanShellOpen(url, https_only, CurrentShellOpenContext());
    if (plan.outcome != ShellOpenOutcome::kOpened) {
        base::LogRecord("AuthorTaliq") << "[ShellOpen] Not opened. Outcome: " << static_cast<int>(plan.outcome)
                                       << ".";
        return plan.outcome;
    }
    if (!CurrentBackend().Spawn(plan.argv, plan.env)) {
        base::LogRecord("AuthorTaliq") << "[ShellOpen] Start failed. Program: " << plan.argv.front() << ".";
        return ShellOpenOutcome::kFailed;
    }
    return ShellOpenOutcome::kOpened;
}

}  // namespace taliq::ui
