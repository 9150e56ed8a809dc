/*
 * Checks which addresses may be opened and by which command. The planning tests pass user id,
 * environment and account lookup in a context, so root's cases run under any account. The last
 * test goes through ShellOpen itself and looks at what the headless backend was asked to start.
 */
#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "plugin/ui/shell_open.h"

namespace taliq::ui {
namespace {

// Knows just 1000 and root; other ids, such as 4242 below, have no account.
std::optional<DesktopUser> FakeLookup(uid_t uid) {
    if (uid == 1000) return DesktopUser{1000, 1000, "ana", "/home/ana"};
    if (uid == 0) return DesktopUser{0, 0, "root", "/root"};
    return std::nullopt;
}

TEST(ShellOpenTest, OnlyHttpAndHttpsAddressesAreOpenable) {
    struct Case {
        const char* url;
        bool https_only;
        bool openable;
    } cases[] = {
        {"https://kelto.example/download", true, true},
        {"HTTPS://kelto.example/", true, true},
        {"http://kelto.example/", false, true},
        {"http://kelto.example/", true, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"https://", false, false},
        {"https:///path", false, false},
        {"https://a.example/ --help", false, false},
        {"https://a.example/\n", false, false},
        {"-https://a.example/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsOpenableAddress(c.url, c.https_only), c.openable) << c.url;
    }
}

// Root with 1000 in SUDO_UID or PKEXEC_UID gets a setpriv command that drops to that user first.
// With no id, id 0, text that is not purely a number, or an unknown id there is nobody to drop to,
// so the command stays empty and the address is shown for copying.
TEST(ShellOpenTest, RootOpensAsTheDesktopUserOrHandsTheAddressBack) {
    const std::string url = "https://kelto.example/x";
    struct Case {
        uid_t euid;
        std::map<std::string, std::string> env;
        ShellOpenOutcome outcome;
        std::vector<std::string> argv;
    } cases[] = {
        {1000, {{"DISPLAY", ":0"}}, ShellOpenOutcome::kOpened, {"xdg-open", url}},
        {0, {{"SUDO_UID", "1000"}, {"DISPLAY", ":0"}}, ShellOpenOutcome::kOpened,
         {"setpriv", "--reuid=1000", "--regid=1000", "--init-groups", "--", "xdg-open", url}},
        {0, {{"PKEXEC_UID", "1000"}}, ShellOpenOutcome::kOpened,
         {"setpriv", "--reuid=1000", "--regid=1000", "--init-groups", "--", "xdg-open", url}},
        {0, {}, ShellOpenOutcome::kShowForCopy, {}},
        {0, {{"SUDO_UID", "0"}}, ShellOpenOutcome::kShowForCopy, {}},
        {0, {{"SUDO_UID", "1000; rm"}}, ShellOpenOutcome::kShowForCopy, {}},
        {0, {{"SUDO_UID", "4242"}}, ShellOpenOutcome::kShowForCopy, {}},
    };
    for (const auto& c : cases) {
        ShellOpenContext context{c.euid, c.env, &FakeLookup};
        const auto plan = PlanShellOpen(url, false, context);
        EXPECT_EQ(plan.outcome, c.outcome);
        EXPECT_EQ(plan.argv, c.argv);
    }
    // The environment is rebuilt for the desktop user: HOME comes from the looked-up account,
    // DISPLAY is carried over and LD_PRELOAD is left out.
    ShellOpenContext root{0, {{"SUDO_UID", "1000"}, {"DISPLAY", ":0"}, {"LD_PRELOAD", "x"}}, &FakeLookup};
    const auto plan = PlanShellOpen(url, false, root);
    EXPECT_NE(std::find(plan.env.begin(), plan.env.end(), "HOME=/home/ana"), plan.env.end());
    EXPECT_NE(std::find(plan.env.begin(), plan.env.end(), "DISPLAY=:0"), plan.env.end());
    for (const auto& entry : plan.env) {
        // Position 0 would mean that the entry starts with that name.
        EXPECT_NE(entry.rfind("LD_PRELOAD", 0), 0u);
    }
    EXPECT_EQ(PlanShellOpen("ftp://x", false, root).outcome, ShellOpenOutcome::kRefused);
}

class ShellOpenKitTest : public test::HeadlessKit {};

TEST_F(ShellOpenKitTest, TheBackendStartsWhatThePlanSays) {
    EXPECT_EQ(ShellOpen("file:///etc/shadow"), ShellOpenOutcome::kRefused);
    // A refused address must not reach the backend at all.
    EXPECT_TRUE(backend->spawned.empty());
    // As root the outcome would depend on the environment and accounts of the machine running the
    // test.
    if (geteuid() != 0) {
        EXPECT_EQ(ShellOpen("https://kelto.example/"), ShellOpenOutcome::kOpened);
        ASSERT_EQ(backend->spawned.size(), 1u);
        EXPECT_EQ(backend->spawned[0], (std::vector<std::string>{"xdg-open", "https://kelto.example/"}));
        backend->spawn_fails = true;
        EXPECT_EQ(ShellOpen("https://kelto.example/"), ShellOpenOutcome::kFailed);
    }
}

}  // namespace
}  // namespace taliq::ui
