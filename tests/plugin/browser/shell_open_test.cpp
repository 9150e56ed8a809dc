/*
 * Checks which addresses count as web addresses and how the opener program is launched for them. A
 * table runs IsWebAddress and ShellOpen over the same addresses, so one that is not a web address
 * must also be refused. The fixture then puts a shell script in the opener's place; it records its
 * user id and arguments in a file, which the tests poll for instead of expecting it as soon as
 * ShellOpen returns. SUDO_UID and PKEXEC_UID decide the user under root, so the fixture clears
 * them before a test and restores them afterwards.
 */
#include "plugin/browser/shell_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace taliq::browser {
namespace {

TEST(ShellOpenTest, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* address;
        bool web;
        bool https;
    };
    const Case cases[] = {
        {"https://admin.taliq.com/x?a=1", true, true},
        {"HTTP://admin.taliq.com/", true, false},
        {"http://127.0.0.1:8080/", true, false},
        {"ftp://files.example/", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"https:///no-host", false, false},
        {"https://host/a b", false, false},
        {"https://host/\nsecond", false, false},
        {"--help", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsWebAddress(c.address), c.web);
        EXPECT_EQ(IsWebAddress(c.address, true), c.https);
        if (!c.web) {
            EXPECT_EQ(ShellOpen(c.address, {false, "/bin/false"}), ShellOpenResult::kRefused);
        }
    }
    // With the first option set, a plain http address that the laxer check accepts is refused too.
    EXPECT_EQ(ShellOpen("http://update.example/", {true, "/bin/false"}), ShellOpenResult::kRefused);
}

// An opener that writes its user id and its arguments, one a line, into a
// file beside it, in a folder anyone may use.
class ShellOpenProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        // Under root the opener runs as user 65534, who must be able to create files here. The
        // mode is set separately because create_directories leaves it to the umask.
        std::filesystem::create_directories(Folder());
        ::chmod(Folder().c_str(), 0777);
        // The script writes to out.tmp and renames it within the same folder, so "out" appears
        // only with its full content and a poll cannot read half of it.
        test::WriteFile(Program(), "#!/bin/sh\n{ id -u; for a in \"$@\"; do echo \"$a\"; done; } > " +
                                       (Folder() / "out.tmp").string() + "\nmv " +
                                       (Folder() / "out.tmp").string() + " " + Output().string() +
                                       "\n");
        ::chmod(Program().c_str(), 0755);
        for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
            const char* value = std::getenv(name);
            // An empty optional marks a variable that was not set, so TearDown removes it again
            // instead of leaving it set to empty text.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    std::filesystem::path Folder() const { return dir_ / "open"; }
    std::filesystem::path Program() const { return Folder() / "opener"; }
    std::filesystem::path Output() const { return Folder() / "out"; }

    // The output, once the opener wrote it whole.
    std::string WaitForOutput() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(Output()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After the deadline a missing file reads as empty text, so the caller's comparison fails
        // instead of the test hanging.
        return std::filesystem::exists(Output()) ? test::ReadFile(Output()) : "";
    }

    test::TempDir dir_{"ktq-open"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ShellOpenProgramTest, TheAddressIsOneArgumentNeverAShellLine) {
    // A shell would expand or split on $(), the semicolon, the quotes, & and the backticks, and
    // the recorded line would differ. ${IFS} stands in for a blank, since an address holding a
    // real one is refused.
    const std::string address = "https://admin.taliq.com/?a=$(touch${IFS}/tmp/x);b='c'&d=`e`";
    if (::geteuid() == 0) {
        ::setenv("SUDO_UID", "65534", 1);
    }
    ASSERT_EQ(ShellOpen(address, {false, Program().string()}), ShellOpenResult::kStarted);
    const std::string uid = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
    EXPECT_EQ(WaitForOutput(), uid + "\n" + address + "\n");
}

TEST_F(ShellOpenProgramTest, RootOpensAsTheDesktopUserOrNotAtAll) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs only as root: the wizard's own case";
    }
    struct Case {
        const char* sudo_uid;
        const char* pkexec_uid;
        ShellOpenResult result;
        const char* uid;
    };
    // An unset variable, "0" and a name instead of a number give no user to switch to, so the
    // address is only shown. In the last row a PKEXEC_UID of 0 does not spoil the usable SUDO_UID.
    const Case cases[] = {
        {nullptr, nullptr, ShellOpenResult::kShowForCopy, nullptr},
        {"0", nullptr, ShellOpenResult::kShowForCopy, nullptr},
        {"nobody", nullptr, ShellOpenResult::kShowForCopy, nullptr},
        {nullptr, "65534", ShellOpenResult::kStarted, "65534"},
        {"65534", "0", ShellOpenResult::kStarted, "65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sudo_uid ? c.sudo_uid : "-") + " " +
                     (c.pkexec_uid ? c.pkexec_uid : "-"));
        // A file left by the row before would satisfy WaitForOutput at once or break the check
        // that nothing was written.
        std::filesystem::remove(Output());
        c.sudo_uid ? ::setenv("SUDO_UID", c.sudo_uid, 1) : ::unsetenv("SUDO_UID");
        c.pkexec_uid ? ::setenv("PKEXEC_UID", c.pkexec_uid, 1) : ::unsetenv("PKEXEC_UID");
        EXPECT_EQ(ShellOpen("https://admin.taliq.com/", {false, Program().string()}), c.result);
        if (c.uid != nullptr) {
            EXPECT_EQ(WaitForOutput(), std::string(c.uid) + "\nhttps://admin.taliq.com/\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(Output()));
        }
    }
}

// SUDO_UID is set so that under root the launch gets as far as the missing program instead of
// ending in kShowForCopy.
TEST_F(ShellOpenProgramTest, AMissingOpenerIsAFailure) {
    ::setenv("SUDO_UID", "65534", 1);
    EXPECT_EQ(ShellOpen("https://admin.taliq.com/", {false, (Folder() / "none").string()}),
              ShellOpenResult::kFailed);
    EXPECT_EQ(ShellOpen("https://admin.taliq.com/", {false, "no-such-opener-here"}),
              ShellOpenResult::kFailed);
}

}  // namespace
}  // namespace taliq::browser
