/*
 * Checks how the client key is read from keltoclient.ini and how a new one is made when the file
 * gives none. The tests write the file by hand, ask KELTOClientKey or the wizard's ConfigManager
 * for the key, then compare the result with the file on disk. The service's logic::ConfigManager
 * reads the same folder, so a change of format must suit both readers.
 */
#include "plugin/config/client_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "plugin/config/config_manager.h"
#include "service/config/config_manager.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

bool IsMadeKey(const std::string& key) {
    // regex_match must cover the whole text, so 31 digits, an upper-case letter or a trailing line
    // end all fail.
    return std::regex_match(key, std::regex("[0-9a-f]{32}"));
}

class ClientKeyTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir_ / "keltoclient.ini"; }

    test::TempDir dir_{"wizkey"};
};

TEST_F(ClientKeyTest, TheKeyIsReadFromTheFirstLineAfterTheColon) {
    struct Case {
        const char* name;
        std::string content;
        std::string key;  // "" : a new key is made
    };
    // Blank lines and indentation before the entry are skipped, the first colon splits it, and the
    // key ends at the next blank or line end. So "client_key:a:b" gives "a:b", and "
    // client_key:k1 trailing" gives "k1".
    const Case cases[] = {
        {"as the wizard writes it", "client_key:0123456789abcdef0123456789abcdef\n",
         "0123456789abcdef0123456789abcdef"},
        {"Windows line end", "client_key:abc\r\n", "abc"},
        {"blank after the colon", "client_key: abc\n", "abc"},
        {"two colons", "client_key:a:b\n", "a:b"},
        {"leading blank lines", "\n\n  client_key:k1 trailing\n", "k1"},
        {"no colon", "client_key\n", ""},
        {"empty key", "client_key:\n", ""},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(File(), c.content);
        KELTOClientKey provider(dir_.path());
        std::string key;
        EXPECT_EQ(provider.GetClientKey(key), 0);
        // A made key must be on disk as one plain line, while a key that was found leaves the file
        // as it was, odd line ends and trailing words included.
        if (c.key.empty()) {
            EXPECT_TRUE(IsMadeKey(key)) << key;
            EXPECT_EQ(test::ReadFile(File()), "client_key:" + key + "\n");
        } else {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(test::ReadFile(File()), c.content);
        }
        EXPECT_EQ(provider.last_key(), key);
        // The service reads the same key from the same file.
        EXPECT_EQ(logic::ConfigManager(dir_.path()).GetClientKey(), key);
        // Clearing the whole folder also removes a backup a row may have left, so the next row
        // starts with its own file alone.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
    }
}

TEST_F(ClientKeyTest, AMissingFileGetsANewPrivateKeyFile) {
    // The test never creates this folder, so asking for the key has to work without it.
    std::filesystem::path config = dir_ / "config";
    ConfigManager wizard(config);
    const std::string key = wizard.GetClientKey();
    ASSERT_TRUE(IsMadeKey(key));
    EXPECT_FALSE(wizard.ClientKeyWriteFailed());
    struct stat info{};
    ASSERT_EQ(::stat((config / "keltoclient.ini").c_str(), &info), 0);
    // The mask drops the file type bits. A usual umask of 022 would give 0644, so owner-only
    // access does not come by default.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Asked again, the key comes from the file.
    EXPECT_EQ(wizard.GetClientKey(), key);
    EXPECT_EQ(logic::ConfigManager(config).GetClientKey(), key);
}

TEST_F(ClientKeyTest, AFileWithoutAKeyIsKeptBesideTheNewOne) {
    test::WriteFile(File(), "not a key file\n");
    KELTOClientKey provider(dir_.path());
    std::string key;
    provider.GetClientKey(key);
    EXPECT_TRUE(IsMadeKey(key));
    EXPECT_EQ(test::ReadFile(dir_ / "keltoclient.ini.bak"), "not a key file\n");
}

TEST_F(ClientKeyTest, AKeyThatCannotBeWrittenIsUsedForThisRunAndReported) {
    // A folder where the file should be.
    std::filesystem::create_directories(File());
    // A folder in the file's place makes the write fail even for root, whom permission bits would
    // not stop.
    KELTOClientKey provider(dir_.path());
    std::string key;
    // The result is still 0 and the key usable; only write_failed() tells the caller that the next
    // run will not find this key.
    EXPECT_EQ(provider.GetClientKey(key), 0);
    EXPECT_TRUE(IsMadeKey(key));
    EXPECT_TRUE(provider.write_failed());
}

TEST(MadeClientKey, IsRandomLowerCaseHex) {
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        std::string key = MakeClientKey();
        EXPECT_TRUE(IsMadeKey(key)) << key;
        keys.insert(key);
    }
    // The set drops duplicates, so a size of 100 means that no two keys were equal.
    EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
}  // namespace taliq
