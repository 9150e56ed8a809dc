#include "service/organization/fixup/file_store_config.h"

#include "common/base/log/log_text.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "service/organization/organization_fixture.h"

namespace taliq::logic {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kGolden = FIXUP_GOLDEN_DIR;

class FileStoreConfigTest : public test::InstallationFixture {
protected:
    void Check() {
        FileStoreConfigOptions options;
        options.install_dir = kelto_.root();
        CheckFileStoreConfig(options);
    }
    std::filesystem::path Backup() const {
        auto backup = kelto_.ConfigFile();
        backup += ".vsbackup";
        return backup;
    }
    std::string Config() const { return test::ReadFile(kelto_.ConfigFile()); }
};

struct GoldenCase {
    const char* name;
    bool changed;
    std::vector<std::string> log;  // after the "Check file server config in" line
};

TEST_F(FileStoreConfigTest, EditsMatchTheGoldenFiles) {
    const std::vector<GoldenCase> cases = {
        {"no_extra_settings", true, {}},
        {"other_element_extra_settings", true, {}},
        {"no_file_store", true, {}},
        {"file_store_false", true, {}},
        {"both_words", false, {"No need to change config."}},
        {"already_true", false, {"No need to change config."}},
        {"no_file_server", false, {"No FileServer element in config.", "No need to change config."}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto input = test::ReadFile(kGolden / (std::string(item.name) + ".in.xml"));
        kelto_.WriteConfig(input);
        std::filesystem::remove(Backup());
        test::LogCapture log;
        Check();
        const auto expected =
            item.changed ? test::ReadFile(kGolden / (std::string(item.name) + ".out.xml")) : input;
        EXPECT_EQ(Config(), expected);
        EXPECT_EQ(std::filesystem::exists(Backup()), item.changed);
        auto lines = log.Texts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Check file server config in " +
                                     base::QuotedPath(kelto_.ConfigFile()) + ".");
        lines.erase(lines.begin());
        // File-server stand-ins of tests running beside this one are not ours.
        std::erase_if(lines, [](const std::string& line) {
            return line.rfind("Skip process outside kelto install folder.", 0) == 0;
        });
        EXPECT_EQ(lines, item.log);
    }
}

TEST_F(FileStoreConfigTest, ASecondRunChangesNothingAndTheBackupIsNeverReplaced) {
    const auto original = Config();
    {
        test::LogCapture log;
        Check();
        Check();
        const auto lines = log.Texts();
        EXPECT_EQ(CountLines(lines, "No need to change config."), 1u);
    }
    EXPECT_EQ(test::ReadFile(Backup()), original);
    const auto fixed = Config();
    EXPECT_NE(fixed, original);
    // Changed back by someone: fixed again, and the backup still holds the
    // file as it was before the first fix-up.
    kelto_.WriteConfig(test::ReadFile(kGolden / "file_store_false.in.xml"));
    Check();
    EXPECT_EQ(Config(), test::ReadFile(kGolden / "file_store_false.out.xml"));
    EXPECT_EQ(test::ReadFile(Backup()), original);
}

TEST(FileStoreConfigText, LinesLoseTheirTrailingLineEndCharacters) {
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\nb\n", "a\nb\n"},
        {"a\nb", "a\nb\n"},
        {"a\r\r\n", "a\n"},
        {"a\rb\n", "a\rb\n"},
        {"\r\r\n", "\r\n"},  // a line of line-end characters only stays
        {"\n\n", "\n\n"},
        {"", ""},
    };
    for (const auto& [content, text] : cases) {
        test::WriteFile(dir / "config.xml", content);
        EXPECT_EQ(ReadTextFileLines(dir / "config.xml"), text) << ::testing::PrintToString(content);
    }
    EXPECT_EQ(ReadTextFileLines(dir / "missing.xml"), "");
}

TEST(FileStoreConfigText, ElementRangesStayInsideTheirSearchRange) {
    const std::string text = "<A><B>x</B></A><B>y</B>";
    TextRange found;
    ASSERT_TRUE(FindElementRange(text, "<B", "</B>", {0, text.size()}, found));
    EXPECT_EQ(text.substr(found.start, found.length), ">x");
    // The closing text must begin inside the range.
    EXPECT_FALSE(FindElementRange(text, "<B", "</B>", {3, 4}, found));
    EXPECT_TRUE(FindElementRange(text, "<B", "</B>", {3, 5}, found));
    EXPECT_FALSE(FindElementRange(text, "<B", "</B>", {15, 2}, found));
    EXPECT_TRUE(FindElementRange(text, "<B", "</B>", {15, 8}, found));
    EXPECT_EQ(text.substr(found.start, found.length), ">y");
}

// Files larger than `bytes` cannot be written by this process for the life
// of the object; root ignores folder modes, not this.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

TEST_F(FileStoreConfigTest, AFailedWriteLeavesTheFileAndTheProcesses) {
    const auto server = kelto_.StartProcess(kelto_.root() / "Server" / "Vaultkeep.exe");
    // Large enough that the limits below leave room for the log file.
    kelto_.WriteConfig(Config() + "<!-- " + std::string(8192, '-') + " -->\r\n");
    const auto original = Config();
    struct Case {
        const char* name;
        rlim_t limit;  // what may still be written
        bool backup;
        const char* line;
    };
    const std::vector<Case> cases = {
        // Not even the backup: nothing is edited without it.
        {"no backup", 4096, false, "Back up config file failed. Error: "},
        // The backup, but not the new content.
        {"no new file", original.size() + 1, true, "Save config file failed. Error: "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove(Backup());
        const auto folder = kelto_.ConfigFile().parent_path();
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
        test::LogCapture log;
        {
            const FileSizeLimit limit(item.limit);
            Check();
        }
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        EXPECT_EQ(Config(), original);
        EXPECT_EQ(std::filesystem::exists(Backup()), item.backup);
        EXPECT_TRUE(kelto_.IsRunning(server));
        const auto lines = log.Texts();
        EXPECT_TRUE(HasLineStarting(lines, item.line))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(CountLines(lines, "Write config file failed."), 1u);
        // Nothing of the attempt is left beside the file.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
            ++files;
        }
        EXPECT_EQ(files, std::filesystem::exists(Backup()) ? 2u : 1u);
    }
}

TEST_F(FileStoreConfigTest, OnlyTheInstalledFileServerIsEnded) {
    const auto installed = kelto_.StartProcess(kelto_.root() / "Server" / "Vaultkeep.exe");
    const auto other_case = kelto_.StartProcess(kelto_.root() / "Server" / "vaultkeep.exe");
    const auto elsewhere = kelto_.StartProcess(dir_ / "elsewhere" / "Vaultkeep.exe");
    test::LogCapture log;
    Check();
    EXPECT_TRUE(kelto_.WaitForExit(installed, 20s));
    EXPECT_TRUE(kelto_.IsRunning(other_case));
    EXPECT_TRUE(kelto_.IsRunning(elsewhere));
    EXPECT_TRUE(HasLineStarting(log.Texts(), "Skip process outside kelto install folder. Pid: " +
                                                 std::to_string(elsewhere) + ", Path: "));
}

TEST_F(FileStoreConfigTest, NoInstallationIsAFailedRead) {
    std::filesystem::remove(kelto_.ConfigFile());
    test::LogCapture log;
    Check();
    const auto lines = log.Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Read config file failed.");
}

}  // namespace
}  // namespace taliq::logic
