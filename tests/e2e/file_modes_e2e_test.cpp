// What the installed service makes in its root while texts and files cross
// both ways is closed to other accounts: nothing is readable or writable by
// others, settings, attachments, dumps and statistics are the owner's alone
// (0600 files in 0700 folders), logs at most 0640 in 0750 folders. What the
// installation shipped before the run is not the service's and is left out.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/bridge_harness.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kFileLimit = std::chrono::seconds(60);

// Every path below `root` (relative) with its mode; links are not followed.
std::map<std::string, mode_t> Walk(const fs::path& root) {
    std::map<std::string, mode_t> modes;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             error),
         end;
         !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) {
            modes[fs::relative(it->path(), root).string()] = info.st_mode;
        }
    }
    return modes;
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The areas whose every file is the owner's alone.
bool InPrivateArea(const std::string& relative) {
    const std::string top = relative.substr(0, relative.find('/'));
    return top == "config" || top == "temp" || top == "dump" || top == "Statistic" ||
           top == "cdn";
}

// What breaks the rules, one line each: the path, its mode and why.
std::vector<std::string> Problems(const fs::path& root, const std::set<std::string>& shipped) {
    std::vector<std::string> problems;
    const auto add = [&](const std::string& path, mode_t mode, const char* why) {
        problems.push_back(path + " " + Octal(mode) + " " + why);
    };
    for (const auto& [path, mode] : Walk(root)) {
        if (S_ISLNK(mode)) {
            continue;
        }
        const bool folder = S_ISDIR(mode);
        // A folder the installation shipped is judged only when it is private.
        if (shipped.count(path) != 0 && !(folder && InPrivateArea(path))) {
            continue;
        }
        if ((mode & S_IRWXO) != 0) {
            add(path, mode, "open to other accounts");
        } else if (InPrivateArea(path) && (mode & S_IRWXG) != 0) {
            add(path, mode, folder ? "private folder not 0700" : "private file not 0600");
        } else if ((mode & S_IWGRP) != 0) {
            add(path, mode, "writable by the group");
        }
    }
    return problems;
}

TEST(BridgeFileModes, NothingTheServiceMakesIsOpenToOtherAccounts) {
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    BridgeHarness bridge(options);
    std::set<std::string> shipped;
    for (const auto& [path, mode] : Walk(bridge.root())) {
        shipped.insert(path);
    }
    bridge.Start();
    ASSERT_EQ(bridge.WaitUntilReady(), "");

    const std::string image = BridgeHarness::MakeImage(160, 100);
    ASSERT_FALSE(image.empty());
    const std::string document(50000, 'd');
    const std::string conversation = ConversationId(1);
    ASSERT_EQ(bridge.KeltoWrites("alice", "bob", conversation, "to Taliq"), 1);
    ASSERT_EQ(bridge.KeltoSendsFile("alice", "bob", conversation, {true, "IMG-9", "a.jpg", image}),
              1);
    ASSERT_EQ(bridge.KeltoSendsFile("alice", "bob", conversation,
                                    {false, "DOC_9", "b.pdf", document}),
              1);
    bridge.TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, "to KELTO"));
    bridge.TaliqWrites(bridge.TaliqFile("bob", {"alice"}, conversation, true, "c.jpg", image));
    bridge.TaliqWrites(bridge.TaliqFile("bob", {"alice"}, conversation, false, "d.bin", document));
    ASSERT_TRUE(bridge.sent().WaitForMessages(3, kFileLimit));
    ASSERT_TRUE(test::WaitUntil([&] { return bridge.KeltoFiles().size() >= 2; }, kFileLimit));
    ASSERT_TRUE(test::WaitUntil([&] { return !bridge.KeltoTexts().empty(); }, kFileLimit));

    // While it runs, with the copies of both directions' files in place.
    const auto during = Walk(bridge.root());
    EXPECT_TRUE(during.count("temp/UploadFiles") != 0);
    EXPECT_TRUE(during.count("temp/DownloadFiles") != 0);
    EXPECT_EQ(Problems(bridge.root(), shipped), std::vector<std::string>{});
    EXPECT_EQ(bridge.Stop(), 0);
    // After the stop, with what it left for its next start.
    EXPECT_EQ(Problems(bridge.root(), shipped), std::vector<std::string>{});
    // The secrets and the logs, by name.
    const auto after = Walk(bridge.root());
    ASSERT_TRUE(after.count("config/Config.cfg") != 0);
    EXPECT_EQ(Octal(after.at("config/Config.cfg")), "0600");
    EXPECT_EQ(Octal(after.at("config")), "0700");
    EXPECT_EQ(Octal(after.at("temp")), "0700");
    EXPECT_EQ(Octal(after.at("dump")), "0700");
    EXPECT_EQ(Octal(after.at("Logs/Service")), "0750");
    bool log_seen = false;
    for (const auto& [path, mode] : after) {
        if (path.rfind("Logs/Service/", 0) == 0 && S_ISREG(mode)) {
            log_seen = true;
            EXPECT_EQ(Octal(mode), "0640") << path;
        }
    }
    EXPECT_TRUE(log_seen);
}

}  // namespace
}  // namespace taliq::e2e
