/*
 * Checks three parts of the wizard's start: what it records in the registry, how a second instance
 * finds the first, and how a start ends when a thread is refused. The install tests seed the
 * registry key and read it back through a small helper. The instance tests share one folder
 * between SingleInstance objects in the same process and turn the GLib main context by hand, since
 * no main loop runs here. The refusal test runs the start in a child process and judges it by exit
 * status and standard error alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/base/thread/thread_manager.h"
#include "kit_fixture.h"
#include "platform/registry/registry.h"
#include "plugin/startup/single_instance.h"
#include "plugin/startup/wizard_startup.h"
#include "support/account_share.h"
#include "support/temp_dir.h"
#include "support/thread_shortage.h"
#include "support/wait.h"

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

// The error code is dropped, so a caller sees a failed read only through the returned optional.
std::optional<std::string> Read(const char* name) {
    std::error_code error;
    return platform::RegistryReadString(kWizardRegistryKey, name, error);
}

TEST(WriteInstallInfoTest, AnEqualVersionLeavesTheFolderAnythingElseRewritesBoth) {
    struct Case {
        std::optional<std::string> stored_version;
        bool rewritten;
    } cases[] = {{std::nullopt, true}, {"", true}, {"0.9.0.0", true}, {"1.0.0.1", false}};
    for (const auto& c : cases) {
        std::error_code error;
        // The case without a stored version depends on this: a Version left by an earlier run
        // would turn it into another case.
        platform::RegistryDeleteKey(kWizardRegistryKey, error);
        platform::RegistryWriteString(kWizardRegistryKey, "Executable", "/old/place", error);
        if (c.stored_version) {
            platform::RegistryWriteString(kWizardRegistryKey, "Version", *c.stored_version, error);
        }
        EXPECT_TRUE(WriteInstallInfo("1.0.0.1", "/opt/kelto-taliq/"));
        EXPECT_EQ(Read("Version"), "1.0.0.1");
        // The folder is passed with a trailing slash and expected back without it.
        EXPECT_EQ(Read("Executable"), c.rewritten ? "/opt/kelto-taliq" : "/old/place")
            << c.stored_version.value_or("(none)");
    }
}

// Runs the default main context until `done` or a generous limit.
bool Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + test::kWaitLimit;
    // The iteration does not block, so the time limit is checked even when no event arrives; the
    // short sleep keeps the loop from spinning.
    while (!done() && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    // Asked once more, so that a condition met just as the time ran out still counts.
    return done();
}

TEST(SingleInstanceTest, ASecondInstanceAsksTheFirstToShowItself) {
    test::TempDir dir("ktq-si");
    const auto folder = dir / "wizard";
    SingleInstance first(folder);
    ASSERT_EQ(first.Acquire(), SingleInstance::Outcome::kFirst) << first.error();
    int activations = 0;
    first.Listen([&] { ++activations; });
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the folder must be open to its
    // owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    SingleInstance::Outcome second_outcome{};
    // The second instance needs its own thread because this one has to keep turning the main
    // context for the first instance to notice it.
    std::thread second([&] { second_outcome = SingleInstance(folder).Acquire(); });
    // A plain expectation, not an assertion: returning here with the thread still joinable would
    // end the whole process.
    EXPECT_TRUE(Pump([&] { return activations == 1; }));
    second.join();
    // Read only after the join, which makes the other thread's write visible here.
    EXPECT_EQ(second_outcome, SingleInstance::Outcome::kActivatedOther);
}

TEST(SingleInstanceTest, AnInstanceThatEndedLeavesTheWayFree) {
    test::TempDir dir("ktq-si");
    const auto folder = dir / "wizard";
    {
        // The inner scope destroys the first instance before the next one tries the same folder.
        SingleInstance first(folder);
        ASSERT_EQ(first.Acquire(), SingleInstance::Outcome::kFirst);
    }
    // A socket file left behind by a crash does not block the next one.
    test::WriteFile(folder / "activate.sock", "");
    SingleInstance next(folder);
    EXPECT_EQ(next.Acquire(), SingleInstance::Outcome::kFirst) << next.error();
}

TEST(SingleInstanceTest, AFolderOthersCouldEnterOrALinkIsRefused) {
    test::TempDir dir("ktq-si");
    std::filesystem::create_directory(dir / "open");
    // Permissions are set explicitly because those of a newly created directory depend on the
    // umask. With 0755 other accounts may enter; "real" gets 0700, so the link to it can be
    // refused only for being a link.
    chmod((dir / "open").c_str(), 0755);
    std::filesystem::create_directory(dir / "real");
    chmod((dir / "real").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    test::WriteFile(dir / "file", "");
    for (const char* name : {"open", "link", "file"}) {
        SingleInstance instance(dir / name);
        EXPECT_EQ(instance.Acquire(), SingleInstance::Outcome::kUnavailable) << name;
        EXPECT_FALSE(instance.error().empty());
    }
}

TEST(SingleInstanceTest, AHolderThatNeverListensIsReportedNotWaitedForEver) {
    test::TempDir dir("ktq-si");
    const auto folder = dir / "wizard";
    SingleInstance first(folder);
    ASSERT_EQ(first.Acquire(), SingleInstance::Outcome::kFirst);
    // The first instance is still alive and holds the folder, but without the socket file nobody
    // can reach it. The second one gets a limit of 100 ms so that the test ends quickly.
    std::filesystem::remove(folder / "activate.sock");
    SingleInstance second(folder, 100ms);
    EXPECT_EQ(second.Acquire(), SingleInstance::Outcome::kOtherUnreachable);
}

using WizardStartTest = test::HeadlessKit;

// The system refuses the wizard a thread of its thread manager: it says which
// and why in one line on standard error and in an error box, keeps no thread,
// and ends with 5; nothing escapes the start.
TEST_F(WizardStartTest, AStartRefusedAThreadSaysWhichInALineAndAnErrorBox) {
    if (!test::ThreadShortageTestable()) {
        GTEST_SKIP() << test::kThreadShortageUntestable;
    }
    // In this style the child runs the test binary afresh up to this test instead of carrying on
    // from a bare fork, which matters in a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that shows the box is an account of its own, which may not
    // enter the checkout: it reads the layouts from a copy.
    const test::AccountShare share({TALIQ_RES_DIR});
    // Replaces the resource folder that the fixture's SetUp installed.
    SetResourceDir(share / "res");
    const std::string line =
        "KeltoTaliqPlugin: cannot start: the system refused LogicThread a resource: Resource "
        "temporarily unavailable.\n";
    // Title, message, icon and button text, joined in the order in which the modal script below
    // prints them.
    const std::string box = std::string("box 提示|") + kStartRefusedText +
                            "\n(LogicThread: Resource temporarily unavailable)|alert_error.png|确定\n";
    // A substring match would also accept the line printed twice, so the program's prefix is
    // counted and must occur exactly once.
    const auto one_line_of_its_own = [](const std::string& output) {
        std::size_t own = 0;
        for (auto at = output.find("KeltoTaliqPlugin:"); at != std::string::npos;
             at = output.find("KeltoTaliqPlugin:", at + 1)) {
            ++own;
        }
        return own == 1;
    };
    EXPECT_EXIT(
        {
            backend->modal_script = [](Window& window) {
                // Standard error is the way the box's contents get from the child to the matchers
                // in the parent.
                std::fprintf(stderr, "box %s|%s|%s|%s\n", window.Find("TitleLabel")->text().c_str(),
                             window.Find("MessageText")->text().c_str(),
                             window.Find("IconImage")->image().filename().c_str(),
                             window.Find("OkBtn")->text().c_str());
                window.Click("OkBtn");
            };
            test::RefuseEveryNewThread();
            const std::optional<int> status = StartWizardThreads();
            const auto threads = base::ThreadManager::Instance();
            if (threads->ui_thread || threads->logic_thread) {
                // A kept thread ends the child with a status other than the expected one and so
                // fails the test. A start that was not refused would likewise end with 0.
                std::_Exit(10);
            }
            std::_Exit(status.value_or(0));
        },
        ::testing::ExitedWithCode(kStartRefusedStatus),
        ::testing::AllOf(::testing::HasSubstr(line), ::testing::HasSubstr(box),
                         ::testing::Truly(one_line_of_its_own)));
}

}  // namespace
}  // namespace taliq::ui
