/*
 * Checks the static configuration at two levels: StaticConfig, which reads one file into a map,
 * and the process-wide settings that LoadStaticConfig fills and the GetStaticConfig functions and
 * named getters answer from. Those settings outlive a test, so the fixture resets them before and
 * after each one, and tests that load several files in a loop reset them for each round. Bad input
 * is never fatal: the default stays, and the exact log line with its line number is what the tests
 * compare.
 */
#include "common/base/config/static_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <functional>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

class StaticConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ResetStaticConfig(); }
    void TearDown() override { ResetStaticConfig(); }

    // Adds to whatever state is there and does not reset, so a test that loads twice calls
    // ResetStaticConfig itself.
    void Load(const std::string& content) {
        test::WriteFile(file_, content);
        LoadStaticConfig(file_);
    }

    test::TempDir dir_;
    // Built from `dir_`, which must therefore stay declared before it.
    std::filesystem::path file_ = dir_ / "StaticConfig";
};

TEST_F(StaticConfigTest, FileDecidesTheSettings) {
    struct Case {
        const char* name;
        std::string content;
        // The expected values; where a row leaves a setting alone they are the defaults 180, 7200
        // and 1800.
        std::int32_t delay, interval, check;
    };
    // In the first row the commented 5 is skipped and 300 counts, "=60" is part of the key so the
    // interval stays 7200, and the upper-case key still finds 900. In the "not plain numbers" row
    // "12abc" is refused whole rather than read as 12, 99999999999 does not fit 32 bits, and "+30"
    // is accepted as 30.
    const Case cases[] = {
        {"comment, space, '=' joined, upper case with tabs",
         "# UploadAvatarDelaySeconds 5\nUploadAvatarDelaySeconds 300\n"
         "UploadAvatarIntervalSeconds=60\nCHECKFILESERVERINTERVALSECONDS\t\t900\n",
         300, 7200, 900},
        {"first key wins", "uploadavatardelayseconds 10\nUploadAvatarDelaySeconds 20\n", 10, 7200,
         1800},
        {"zero keeps the default", "UploadAvatarDelaySeconds 0\n", 180, 7200, 1800},
        {"negative keeps the default", "UploadAvatarDelaySeconds -20\n", 180, 7200, 1800},
        {"CR LF lines", "UploadAvatarDelaySeconds 300\r\nUploadAvatarIntervalSeconds 60\r\n", 300,
         60, 1800},
        {"indented, extra parts, no final line end",
         "   UploadAvatarIntervalSeconds   61   trailing words\n  # note\nUploadAvatarDelaySeconds "
         "7",
         7, 61, 1800},
        {"not plain numbers",
         "UploadAvatarDelaySeconds 12abc\nUploadAvatarIntervalSeconds "
         "99999999999\nCheckFileServerIntervalSeconds +30\n",
         180, 7200, 30},
        {"empty file", "", 180, 7200, 1800},
    };
    for (const auto& c : cases) {
        // Without this, a row that leaves a key out could see the previous row's value.
        ResetStaticConfig();
        Load(c.content);
        EXPECT_EQ(GetUploadAvatarDelaySeconds(), c.delay) << c.name;
        EXPECT_EQ(GetUploadAvatarIntervalSeconds(), c.interval) << c.name;
        EXPECT_EQ(GetCheckFileServerIntervalSeconds(), c.check) << c.name;
    }
}

TEST_F(StaticConfigTest, MissingFileKeepsTheDefaults) {
    LoadStaticConfig(dir_ / "missing");
    EXPECT_EQ(GetUploadAvatarDelaySeconds(), 180);
    EXPECT_EQ(GetUploadAvatarIntervalSeconds(), 7200);
    EXPECT_EQ(GetCheckFileServerIntervalSeconds(), 1800);
    // LoadStaticConfig passes over a missing file, while the reader itself reports it by returning
    // false.
    StaticConfig config(dir_ / "missing");
    EXPECT_FALSE(config.ReadKeyValueFile());
}

TEST_F(StaticConfigTest, AFileThatCannotBeReadIsLoggedAndKeepsTheDefaults) {
    struct Case {
        const char* name;
        // Puts the unreadable thing at the given path; `error` is the errno value the log line
        // must end with.
        std::function<void(const std::filesystem::path&)> make;
        int error;
    };
    // The dangling link fails with ENOENT just as a missing file does, yet it must be logged,
    // while a missing file stays silent at the end of this test. The error number alone therefore
    // cannot decide whether to log.
    const Case cases[] = {
        {"folder", [](const auto& file) { std::filesystem::create_directories(file); }, EISDIR},
        {"dangling link",
         [&](const auto& file) { std::filesystem::create_symlink(dir_ / "nowhere", file); },
         ENOENT},
        {"larger than the bound",
         [](const auto& file) {
             // The 29-byte setting is valid and the padding is a comment, so only the size is
             // wrong. The delay staying at 180 shows that the start of an oversized file is not
             // used.
             test::WriteFile(file, "UploadAvatarDelaySeconds 300\n" +
                                       std::string(kMaxStaticConfigSize, '#'));
         },
         EFBIG},
        {"no access",
         [](const auto& file) {
             test::WriteFile(file, "UploadAvatarDelaySeconds 300\n");
             std::filesystem::permissions(file, std::filesystem::perms::none);
         },
         EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == EACCES && ::geteuid() == 0) {
            continue;  // root reads it anyway
        }
        ResetStaticConfig();
        // Removes a link itself, not its target, and a folder as well, so each case starts with
        // nothing at the path.
        std::filesystem::remove_all(file_);
        c.make(file_);
        std::vector<std::string> texts;
        {
            test::LogCapture log;
            LoadStaticConfig(file_);
            texts = log.Texts();
        }
        EXPECT_EQ(texts, std::vector<std::string>{"Read static config failed: " + file_.string() +
                                                  ". Error: " + std::to_string(c.error) + "."});
        EXPECT_EQ(GetUploadAvatarDelaySeconds(), 180);
    }
    // A missing file is the usual case: no line.
    std::filesystem::remove_all(file_);
    test::LogCapture log;
    LoadStaticConfig(file_);
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(StaticConfigTest, AByteOrderMarkDoesNotHideTheFirstKey) {
    // The three bytes are the UTF-8 byte order mark. Left in place they would become part of the
    // first key, and 300 would be lost.
    Load("\xEF\xBB\xBFUploadAvatarDelaySeconds 300\r\nUploadAvatarIntervalSeconds 60\r\n");
    EXPECT_EQ(GetUploadAvatarDelaySeconds(), 300);
    EXPECT_EQ(GetUploadAvatarIntervalSeconds(), 60);
}

TEST_F(StaticConfigTest, ALineWithoutAValueIsLoggedAndKeepsTheDefault) {
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        Load("UploadAvatarIntervalSeconds 60\n\nUploadAvatarIntervalSeconds=60\n"
             "UploadAvatarDelaySeconds");
        texts = log.Texts();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Static config line 3 has no value: UploadAvatarIntervalSeconds=60.",
                         "Static config line 4 has no value: UploadAvatarDelaySeconds."}));
    EXPECT_EQ(GetUploadAvatarDelaySeconds(), 180);
    EXPECT_EQ(GetUploadAvatarIntervalSeconds(), 60);
}

TEST_F(StaticConfigTest, UnknownKeysAndValuesThatDoNotParseAreLoggedWithTheirLines) {
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        Load("# StatisticFirstUploadDelay abc\n"
             "StatisticFirstUploadDelay abc\n"
             "NobodyReadsThis 1\n"
             "CgiHost cgi.example\n"
             "proxyport 0\n"
             "CaBundleMd5 not-a-digest\n"
             "UploadAvatarDelaySeconds 99999999999\n"
             "KeltoCallTimeoutMs 250\n");
        texts = log.Texts();
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "Static config line 2: value \"abc\" of StatisticFirstUploadDelay does not "
                  "parse, the default stays.",
                  "Static config line 3: unknown key \"NobodyReadsThis\", ignored.",
                  "Static config line 5: value \"0\" of ProxyPort does not parse, the default "
                  "stays.",
                  "Static config line 6: value \"not-a-digest\" of CaBundleMd5 does not parse, the "
                  "default stays.",
                  "Static config line 7: value \"99999999999\" of UploadAvatarDelaySeconds does "
                  "not parse, the default stays."}));
    EXPECT_EQ(GetUploadAvatarDelaySeconds(), 180);
    // A line after the bad ones still takes effect: 250 from the file, not the fallback 30000.
    EXPECT_EQ(GetStaticConfigInt("KeltoCallTimeoutMs", 30000), 250);
}

// A key whose 0 means none or off takes 0 as a value; anything that is not a
// plain decimal 0 or greater keeps the default and is logged, and the keys
// of numbers greater than 0 still refuse 0.
TEST_F(StaticConfigTest, ZeroIsAValueOfTheKeysWhoseZeroMeansNoneOrOff) {
    struct Case {
        const char* name;
        std::string content;
        std::int32_t journal, reserve;
        std::vector<std::string> lines;
    };
    // The fallback -1 cannot come from a file, as the last row shows, so it tells an absent or
    // refused key from a real 0.
    const Case cases[] = {
        {"zeros", "MessageJournal 0\nMessageJournalReserveKiB 0\n", 0, 0, {}},
        {"other values", "MessageJournal 1\nMessageJournalReserveKiB +64\n", 1, 64, {}},
        {"absent", "", -1, -1, {}},
        {"not numbers",
         "MessageJournal off\nMessageJournalReserveKiB -1\n",
         -1,
         -1,
         {"Static config line 1: value \"off\" of MessageJournal does not parse, the default "
          "stays.",
          "Static config line 2: value \"-1\" of MessageJournalReserveKiB does not parse, the "
          "default stays."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetStaticConfig();
        std::vector<std::string> texts;
        {
            test::LogCapture log;
            Load(c.content);
            texts = log.Texts();
        }
        EXPECT_EQ(texts, c.lines);
        EXPECT_EQ(GetStaticConfigCount("MessageJournal", -1), c.journal);
        EXPECT_EQ(GetStaticConfigCount("MessageJournalReserveKiB", -1), c.reserve);
    }
    ResetStaticConfig();
    test::LogCapture log;
    Load("ProxyPort 0\n");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "Static config line 1: value \"0\" of ProxyPort does not parse, the "
                               "default stays."});
    // GetStaticConfigInt falls back to 8080 because ProxyPort is a key that refuses 0.
    EXPECT_EQ(GetStaticConfigInt("ProxyPort", 8080), 8080);
}

// The shipped file names every key the programs read ("#Key value" when it
// stands at its default) and nothing else, and loading it logs nothing.
TEST_F(StaticConfigTest, TheShippedFileListsEveryKeyThatIsRead) {
    std::ifstream in(TALIQ_SHIPPED_STATIC_CONFIG);
    ASSERT_TRUE(in);
    std::set<std::string> listed;
    for (std::string line; std::getline(in, line);) {
        // Steps over one "#", so "#Key value" counts as listed. In "# some text" the next
        // character is a blank, so that line is skipped as a description.
        const std::size_t start = !line.empty() && line[0] == '#' ? 1 : 0;
        // The length test comes first because "" and "#" have no character at `start`. The cast is
        // needed because isalpha is undefined for negative char values.
        if (start >= line.size() || !std::isalpha(static_cast<unsigned char>(line[start]))) {
            continue;  // a description, or empty
        }
        // For "#ProxyPort 8080" the blank is at 10 and `start` is 1, so 9 characters give
        // "ProxyPort". With no blank the length is huge and substr stops at the line's end.
        listed.insert(line.substr(start, line.find_first_of(" \t", start) - start));
    }
    std::set<std::string> known;
    for (const StaticConfigKey& key : KnownStaticConfigKeys()) {
        known.insert(key.name);
    }
    // Comparing whole sets fails both for a key the file leaves out and for one that no program
    // knows.
    EXPECT_EQ(listed, known);
    test::LogCapture log;
    LoadStaticConfig(TALIQ_SHIPPED_STATIC_CONFIG);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{});
}

TEST_F(StaticConfigTest, ReaderKeepsTextValuesForOtherKeys) {
    // "Lonely" has no value and "Empty" has only blanks after it, so neither is stored and two
    // values remain.
    test::WriteFile(file_,
                    "CgiHost   cgi.example.test\nConnectTo\thost:443:127.0.0.1:8443\n"
                    "Lonely\nEmpty \t\n");
    StaticConfig config(file_);
    ASSERT_TRUE(config.ReadKeyValueFile());
    EXPECT_EQ(config.GetString("cgihost"), "cgi.example.test");
    // Only blanks and tabs end a value, so the colons stay in it.
    EXPECT_EQ(config.GetString("CONNECTTO"), "host:443:127.0.0.1:8443");
    EXPECT_EQ(config.GetString("Lonely"), "");
    // Text that is no number reads as 0.
    EXPECT_EQ(config.GetInt("CgiHost"), 0);
    EXPECT_EQ(config.values().size(), 2u);

    LoadStaticConfig(file_);
    EXPECT_EQ(GetStaticConfigString("CgiHost"), "cgi.example.test");
    EXPECT_EQ(GetStaticConfigString("Absent", "fallback"), "fallback");
    EXPECT_EQ(GetStaticConfigInt("Absent", 15), 15);
}

// Separators in a row give no empty entries, and a colon does not separate, so "a:1:b:2" stays
// whole.
TEST(StaticConfigList, EntriesAreSplitOnCommasAndWhiteSpace) {
    const struct {
        const char* text;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {" , ,\t", {}},
        {"a:1:b:2", {"a:1:b:2"}},
        {"a:1:b:2,c:3:d:4", {"a:1:b:2", "c:3:d:4"}},
        {" a , b\tc\r\nd ", {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitStaticConfigList(c.text), c.entries);
    }
}

}  // namespace
}  // namespace taliq::base
