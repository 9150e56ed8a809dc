/*
 * Checks the settings manager over its two files, the JSON settings and the client key. Values set
 * through one `ConfigManager` are read back through a second one, which has to load them from
 * disk, or through a bare `ConfigStorage`, which shows the stored text. Several tests fork a child
 * to play another process: it writes settings that the parent must reload, or reads while the
 * parent saves logins. Such a child reports through its exit code alone, which the parent collects
 * with `waitpid`.
 */
#include "service/config/config_manager.h"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/base/config/config_storage.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

class ConfigManagerTest : public ::testing::Test {
protected:
    test::TempDir dir_{"ktq-cfgm"};
    // Not created here: tests that begin with a setter rely on the save to make the folder.
    std::filesystem::path config_dir_ = dir_.path() / "config";
};

TEST_F(ConfigManagerTest, AbsentKeysReadAsTheirDefaults) {
    ConfigManager config(config_dir_);
    EXPECT_EQ(config.GetVid(), 0u);
    EXPECT_EQ(config.GetSessionKey(), "");
    EXPECT_EQ(config.GetRefreshToken(), "");
    EXPECT_FALSE(config.HasUpgradedToTaliq());
    EXPECT_EQ(config.GetLastDepartmentVersion(), 0);
    EXPECT_EQ(config.GetLastUserVersion(), 0);
    EXPECT_EQ(config.GetLocalMaxMessageId(), 0u);
    EXPECT_EQ(config.GetClientKey(), "");
}

TEST_F(ConfigManagerTest, NumbersRoundTripInTheirStoredForms) {
    ConfigManager config(config_dir_);
    config.SetVid(std::numeric_limits<std::uint64_t>::max());
    config.SetLocalMaxMessageId(1234567890123ull);
    config.SetLastDepartmentVersion(-1);
    config.SetLastUserVersion(std::numeric_limits<std::int32_t>::min());
    // The quotes and the line feed have to survive being escaped in the JSON text and read back.
    config.SetSessionKey("skey \"quoted\"\n");
    config.SetRefreshToken("refresh");

    base::ConfigStorage raw(config_dir_ / kConfigFileName);
    EXPECT_EQ(raw.Get(kVidKey), "18446744073709551615");
    // Signed versions are stored as the unsigned number with the same 32 bits: -1 becomes 2^32 - 1
    // = 4294967295, and the smallest value, -2^31, becomes 2147483648. Reading has to turn them
    // back, as the checks on `reread` show.
    EXPECT_EQ(raw.Get(kLastDepartmentVersionKey), "4294967295");
    EXPECT_EQ(raw.Get(kLastUserVersionKey), "2147483648");

    ConfigManager reread(config_dir_);
    EXPECT_EQ(reread.GetVid(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(reread.GetLocalMaxMessageId(), 1234567890123ull);
    EXPECT_EQ(reread.GetLastDepartmentVersion(), -1);
    EXPECT_EQ(reread.GetLastUserVersion(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(reread.GetSessionKey(), "skey \"quoted\"\n");
    EXPECT_EQ(reread.GetRefreshToken(), "refresh");
}

TEST(ConfigManagerParseTest, StoredNumberTexts) {
    struct Case {
        const char* text;
        std::uint64_t u64;
        std::int32_t i32;
    };
    // The whole text must be a number, or the result is 0; a leading blank, trailing letters and a
    // lone sign all spoil it. A minus wraps around, so "-1" is the largest 64-bit value. The
    // 32-bit result is the low half of the 64-bit one: 4294967295 is 0xFFFFFFFF and reads as -1. A
    // number too large for 64 bits gives 0, not the maximum.
    const Case cases[] = {
        {"", 0, 0},
        {"0", 0, 0},
        {"42", 42, 42},
        {"+42", 42, 42},
        {"-1", std::numeric_limits<std::uint64_t>::max(), -1},
        {"4294967295", 4294967295ull, -1},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), -1},
        {"18446744073709551616", 0, 0},  // overflow
        {"12abc", 0, 0},
        {" 12", 0, 0},
        {"-", 0, 0},
        {"abc", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseStoredUInt64(c.text), c.u64);
        EXPECT_EQ(ParseStoredInt32(c.text), c.i32);
    }
}

TEST_F(ConfigManagerTest, UpgradeFlagValues) {
    struct Case {
        const char* stored;  // nullptr: absent
        bool set;
    };
    // The flag is a number and anything but 0 sets it, so "2" and "-1" count as set. "yes" is no
    // number, reads as 0 and leaves it unset.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"2", true},
                          {"-1", true},     {"", false},  {"yes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        // Each row starts without a settings file, so the flag of the row before cannot answer for
        // this one.
        std::filesystem::remove_all(config_dir_);
        if (c.stored) {
            // The storage object is gone at the end of this statement, so the value has to be on
            // disk by then for the manager below to find it.
            base::ConfigStorage(config_dir_ / kConfigFileName).Set(kHasUpgradedToTaliqKey, c.stored);
        }
        EXPECT_EQ(ConfigManager(config_dir_).HasUpgradedToTaliq(), c.set);
    }
}

TEST_F(ConfigManagerTest, ClientKeyIsReadAsTheWizardReadsIt) {
    struct Case {
        const char* name;
        std::string content;  // "\x01" as the whole content: no file at all
        std::string key;
    };
    // The key is what follows the first colon of the first line that is not blank, with the blanks
    // around it cut off. The word before the colon is not checked: "a:b:c:key-after-first" gives
    // "b:c:key-after-first". If that line has no colon, the key is empty and later lines are not
    // tried. A first line of some 70000 characters is refused, while the same length in the second
    // line does no harm.
    const Case cases[] = {
        {"plain", "client_key:abc123", "abc123"},
        {"line feed", "client_key:abc123\n", "abc123"},
        {"windows line end", "client_key:abc123\r\n", "abc123"},
        {"three colons", "a:b:c:key-after-first", "b:c:key-after-first"},
        {"no colon", "client_key abc123\n", ""},
        {"colon last", "client_key:\n", ""},
        {"blank after the colon", "client_key: abc123\n", "abc123"},
        {"trailing blank", "client_key:abc123 \n", "abc123"},
        {"second line never read", "client_key:first\nclient_key:second\n", "first"},
        {"blank lines first", "\n \nclient_key:second\n", "second"},
        {"empty file", "", ""},
        {"first line too long for a key file", "client_key:" + std::string(70000, 'k') + "\n", ""},
        {"long second line ignored", "client_key:k1\n" + std::string(70000, 'x'), "k1"},
        {"missing file", "\x01", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config_dir_);
        std::filesystem::create_directories(config_dir_);
        if (c.content != "\x01") {
            test::WriteFile(config_dir_ / kClientKeyFileName, c.content);
        }
        EXPECT_EQ(ConfigManager(config_dir_).GetClientKey(), c.key);
    }
}

TEST_F(ConfigManagerTest, ClientKeyFileThatIsAFolderGivesAnEmptyKey) {
    // On Linux a folder can be opened for reading and fails only at the read, so this takes
    // another path than a missing file.
    std::filesystem::create_directories(config_dir_ / kClientKeyFileName);
    EXPECT_EQ(ConfigManager(config_dir_).GetClientKey(), "");
}

TEST_F(ConfigManagerTest, ReloadSeesWhatAnotherProcessWrote) {
    ConfigManager config(config_dir_);
    config.SetVid(1);
    config.SetSessionKey("old-key");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child works with a storage of its own and leaves through `_exit`, which runs no
    // destructors: the temp folder, still needed by the parent, is not deleted, and the child does
    // not go on into the rest of the test.
    if (child == 0) {
        base::ConfigStorage other(config_dir_ / kConfigFileName);
        other.Set(kVidKey, "777");
        other.Set(kSessionKeyKey, "new-key");
        other.Set(kRefreshTokenKey, "new-refresh");
        other.Set(kHasUpgradedToTaliqKey, "1");
        ::_exit(0);
    }
    int status = 0;
    // Waiting here makes sure that all four writes are done before the parent looks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Until the reload the service keeps what it loaded.
    EXPECT_EQ(config.GetVid(), 1u);
    EXPECT_EQ(config.GetSessionKey(), "old-key");
    config.Reload();
    EXPECT_EQ(config.GetVid(), 777u);
    EXPECT_EQ(config.GetSessionKey(), "new-key");
    // This key was not in the file when `config` was made, so a reload also brings in new keys.
    EXPECT_EQ(config.GetRefreshToken(), "new-refresh");
    EXPECT_TRUE(config.HasUpgradedToTaliq());
}

TEST_F(ConfigManagerTest, LoginCredentialsAreSavedTogether) {
    ConfigManager config(config_dir_);
    // An unrelated setting, saved first to show that saving a login keeps the other keys.
    config.SetLocalMaxMessageId(5);
    config.SetLoginCredentials(99, "session", "refresh");
    ConfigManager reread(config_dir_);
    EXPECT_EQ(reread.GetVid(), 99u);
    EXPECT_EQ(reread.GetSessionKey(), "session");
    EXPECT_EQ(reread.GetRefreshToken(), "refresh");
    EXPECT_EQ(reread.GetLocalMaxMessageId(), 5u);
}

TEST_F(ConfigManagerTest, ReadersHeldOutWhileCredentialsAreSaved) {
    // A reader in another process that takes the settings lock never sees the
    // vid of one login with the key of another.
    // Each process opens its own lock: nothing of it exists before the fork.
    ConfigManager(config_dir_).SetLoginCredentials(0, "key-0", "refresh-0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        base::ConfigStorage reader(config_dir_ / kConfigFileName);
        for (int i = 0; i < 300; ++i) {
            // Each round loads once and takes all three values from that load. The parent builds
            // the three from one number, so vid "7" must come with "key-7" and "refresh-7";
            // another pairing means a half-saved login.
            reader.Load();
            const std::string vid = reader.Get(kVidKey);
            if (reader.Get(kSessionKeyKey) != "key-" + vid ||
                reader.Get(kRefreshTokenKey) != "refresh-" + vid) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    ConfigManager config(config_dir_);
    for (int i = 1; i <= 300; ++i) {
        config.SetLoginCredentials(static_cast<std::uint64_t>(i), "key-" + std::to_string(i),
                                   "refresh-" + std::to_string(i));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The value of `key` in the file's text as it lies on disk, or "" when absent.
std::string RawValue(const std::string& text, const std::string& key) {
    std::smatch match;
    // Relies on the file's own layout, with one blank after the colon, and ends at the first
    // quote. That is enough for the plain `key-N` values here; an escaped quote would cut a value
    // short.
    const std::regex pattern("\"" + key + "\": \"([^\"]*)\"");
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

TEST_F(ConfigManagerTest, CredentialsAreOneWriteThatNoReaderSeesHalfDone) {
    // A reader that takes no lock at all, as a person or a backup would read
    // the file, sees either the old three credentials or the new three.
    ConfigManager(config_dir_).SetLoginCredentials(0, "key-0", "refresh-0");
    const auto file = config_dir_ / kConfigFileName;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int seen = 0;
        // Goes on until the last login has been seen, however many reads that takes, so the child
        // keeps reading for as long as the parent saves.
        while (seen < 300) {
            // An open stream stays with the file it opened even when a rename puts another in its
            // place, so one pass reads one version.
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            const std::string vid = RawValue(text.str(), kVidKey);
            if (vid.empty()) {
                continue;  // between the rename's unlink and open: read again
            }
            if (RawValue(text.str(), kSessionKeyKey) != "key-" + vid ||
                RawValue(text.str(), kRefreshTokenKey) != "refresh-" + vid) {
                ::_exit(1);
            }
            seen = vid == "300" ? 300 : seen;
        }
        ::_exit(0);
    }
    // Each save renames the written file over the settings file; closes after
    // writing are watched only so that two renames in a row stay two events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder is watched, not the file, because each rename brings in a new file and a watch on
    // the old one would miss it. It starts after the first save, which is therefore not counted.
    ASSERT_GE(::inotify_add_watch(watch, config_dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    ConfigManager config(config_dir_);
    for (int i = 1; i <= 300; ++i) {
        config.SetLoginCredentials(static_cast<std::uint64_t>(i), "key-" + std::to_string(i),
                                   "refresh-" + std::to_string(i));
    }
    int renames = 0;
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    // All saves are finished, so their events are already queued; the non-blocking read returns -1
    // once the queue is empty.
    while ((got = ::read(watch, buffer, sizeof(buffer))) > 0) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Adds 1 for a rename and 0 for a close. Saving the three credentials one at a time
            // would make 900 renames instead of 300.
            renames += (event->mask & IN_MOVED_TO) != 0;
            // Events differ in length: the name follows the header and takes `len` bytes, padding
            // included.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(renames, 300);  // one save per login
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ConfigManagerTest, SettingsFileThatIsNotJsonReadsAsDefaults) {
    std::filesystem::create_directories(config_dir_);
    test::WriteFile(config_dir_ / kConfigFileName, "{ not json");
    ConfigManager config(config_dir_);
    EXPECT_EQ(config.GetVid(), 0u);
    // Broken text does not block later saves: the next one leaves a file that loads again.
    config.SetVid(3);
    EXPECT_EQ(ConfigManager(config_dir_).GetVid(), 3u);
}

}  // namespace
}  // namespace taliq::logic
