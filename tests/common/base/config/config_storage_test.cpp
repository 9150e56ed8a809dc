/*
 * Runs the settings store against real files in a temporary folder and checks what a second store,
 * the raw bytes, the file modes and the log show afterwards. Many tests set values through one
 * ConfigStorage and read them through another built on the same path, so a value counts as saved
 * only once it came back from disk. Log lines are gathered by a LogCapture in an inner block and
 * copied out before it ends; their text, number and order are part of the contract. The last tests
 * cover the named lock that stores share and two processes writing at once.
 */
#include "common/base/config/config_storage.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/base/system/test_child_process.h"
#include "platform/named_mutex/named_mutex.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

using test::ModeOf;

// Counts the files renamed into a folder while it is watched: each save of the
// store is one rename of "<file>.saving" over the file. Closes after writing
// are watched too, only so that the kernel never merges two renames in a row
// into one event.
class RenameCounter {
public:
    // Without IN_NONBLOCK the last read in Count would wait for another event; with it, read fails
    // on an empty queue and the loop ends.
    explicit RenameCounter(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The folder must exist by now, so tests save once before building the counter. That save
        // is not counted, because inotify reports only what happens after the watch is added.
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    ~RenameCounter() { ::close(fd_); }
    // Drains the queue, so a second call would count only the renames made since the first.
    int Count() {
        // Aligned because the bytes are read in place as inotify_event.
        alignas(inotify_event) char buffer[4096];
        int count = 0;
        ssize_t got;
        // The kernel returns whole events only, so no event is split between two reads.
        while ((got = ::read(fd_, buffer, sizeof(buffer))) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                count += (event->mask & IN_MOVED_TO) != 0;
                // Events differ in size: `len` is the padded length of the file name that follows
                // the fixed part.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_;
};

// `file_` is built from `dir_`, so `dir_` must stay declared first. Only the path is formed here;
// the config folder appears with the first save or written file.
class ConfigStorageTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "config" / "Config.cfg";
};

TEST_F(ConfigStorageTest, ValuesRoundTripByteForByte) {
    // Covers UTF-8 sequences of two, three and four bytes, the characters JSON must escape,
    // control bytes down to 0x01, an empty value and a path three levels deep.
    const std::pair<std::string, std::string> values[] = {
        {"Vid", "123456"},
        {"Name", "\xE5\xBC\xA0\xE4\xB8\x89 caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"Quotes", "say \"hi\" \\ back/slash"},
        {"Control", "tab\there\nline\r\x01\x1F"},
        {"Empty", ""},
        {"Org.Department.Version", "42"},
    };
    {
        ConfigStorage store(file_);
        for (const auto& [path, value] : values) {
            store.Set(path, value);
        }
    }
    ConfigStorage reread(file_);
    for (const auto& [path, value] : values) {
        EXPECT_EQ(reread.Get(path), value) << path;
    }
    // A missing key reads as "", the same as the key "Empty" above, so Get cannot tell the two
    // apart. The second path fails below "Org", which does exist.
    EXPECT_EQ(reread.Get("Missing"), "");
    EXPECT_EQ(reread.Get("Org.Missing.Deeper"), "");
}

TEST_F(ConfigStorageTest, NestedPathIsAnObjectInTheFile) {
    ConfigStorage store(file_);
    store.Set("Org.Version", "1");
    EXPECT_EQ(store.Get("Org.Version"), "1");
    // A node that only holds children has no value of its own and reads as empty.
    EXPECT_EQ(store.Get("Org"), "");
    // Pins the format on disk: four spaces per level, numbers kept as strings, and a final line
    // end.
    EXPECT_EQ(test::ReadFile(file_), "{\n    \"Org\": {\n        \"Version\": \"1\"\n    }\n}\n");
}

TEST_F(ConfigStorageTest, MissingFolderIsMadePrivateWithAPrivateFile) {
    // Two folder levels are missing, so the modes checked below cover the parent as well as the
    // folder that holds the file.
    const auto file = dir_ / "root" / "config" / "Config.cfg";
    ConfigStorage store(file);
    EXPECT_EQ(store.Get("Vid"), "");
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));  // loading makes nothing
    store.Set("SessionKey", "secret");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(file.parent_path().parent_path()), 0700u);
    // The rename that ends a save uses up the temporary file.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".saving"));
}

TEST_F(ConfigStorageTest, CorruptFileReadsEmptyAndIsReplacedByTheNextSet) {
    const std::string corrupt[] = {"{", "", "not json", "{\"a\": }"};
    for (const auto& content : corrupt) {
        test::WriteFile(file_, content);
        ConfigStorage store(file_);
        EXPECT_EQ(store.Get("a"), "") << content;
        store.Set("Vid", "7");
        ConfigStorage reread(file_);
        EXPECT_EQ(reread.Get("Vid"), "7") << content;
        std::filesystem::remove(file_);
    }
}

// A refused value must not stay in the store's tree either, or the later, valid Set of "Vid" could
// no longer be saved.
TEST_F(ConfigStorageTest, AValueThatIsNotUtf8IsRefusedAndNoOtherKeyIsLost) {
    ConfigStorage store(file_);
    store.Set("Vid", "1");
    store.Set("SessionKey", "s");
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        // 0xD5 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; 0xC5 is
        // outside that range, so the text is invalid.
        store.Set("Name", "\xD5\xC5\xC8\xFD");  // a name in a legacy encoding
        // Here the key is the invalid part. The log shows it as "?", so the raw bytes do not get
        // into the log line.
        store.Set("Bad\xFF", "x");
        store.Set("Vid", "2");
        texts = log.Texts();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Set config value failed: Name. Error: the value is not UTF-8.",
                         "Set config value failed: ?. Error: the value is not UTF-8."}));
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Vid"), "2");
    EXPECT_EQ(reread.Get("SessionKey"), "s");
    EXPECT_EQ(reread.Get("Name"), "");
}

TEST_F(ConfigStorageTest, SeveralValuesAreSavedInOneWrite) {
    ConfigStorage store(file_);
    store.Set("Other", "kept");
    // Started after the first Set, which made the folder and whose own rename must not count.
    RenameCounter renames(file_.parent_path());
    store.SetMany({{"Vid", "7"}, {"SessionKey", "key-7"}, {"Org.Version", "3"}});
    EXPECT_EQ(renames.Count(), 1);
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Vid"), "7");
    EXPECT_EQ(reread.Get("SessionKey"), "key-7");
    EXPECT_EQ(reread.Get("Org.Version"), "3");
    EXPECT_EQ(reread.Get("Other"), "kept");
}

// SetMany is all or nothing, in memory as well as on disk: one bad entry drops the good ones of
// the same call.
TEST_F(ConfigStorageTest, OneRefusedValueLeavesEveryValueUnwritten) {
    ConfigStorage store(file_);
    store.SetMany({{"Vid", "1"}, {"SessionKey", "key-1"}});
    RenameCounter renames(file_.parent_path());
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        // The valid entry comes first, so a store that applied entries one by one would already
        // have changed "Vid" when it met the bad one.
        store.SetMany({{"Vid", "2"}, {"SessionKey", "\xD5\xC5"}});
        // 26 letters and 6 digits make a path of 32 parts, which is past the depth the store
        // accepts.
        store.SetMany({{"Vid", "3"}, {"A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q.R.S.T.U.V.W.X.Y.Z.0.1.2.3.4.5",
                                      "x"}});
        texts = log.Texts();
    }
    EXPECT_EQ(renames.Count(), 0);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Set config value failed: SessionKey. Error: the value is not UTF-8.");
    EXPECT_NE(texts[1].find("Error: the path is too deep."), std::string::npos) << texts[1];
    // The store that refused the calls still answers with the old value, not only the file.
    EXPECT_EQ(store.Get("Vid"), "1");
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Vid"), "1");
    EXPECT_EQ(reread.Get("SessionKey"), "key-1");
}

// Files that cannot be read as settings: each load says so in the log, and the
// next set keeps the file aside, byte for byte, before it saves.
TEST_F(ConfigStorageTest, AnUnreadableFileIsLoggedAndKeptAsideBeforeTheNextSave) {
    // `error` is matched against the end of the log line; an empty one accepts any reason, for the
    // cases where the parser words it.
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // the end of the load failure line
    };
    // The 40 balanced brackets are valid JSON in 80 bytes, so only their depth is refused. The
    // last case is a valid 12-byte object padded with blanks to 12 bytes over the bound, so only
    // its size is refused; 27 is EFBIG on Linux.
    const Case cases[] = {
        {"legacy bytes written raw", "{\n    \"Name\": \"\xD5\xC5\xC8\xFD\",\n    \"Vid\": \"1\"\n}\n", ""},
        {"lone brace", "{", ""},
        {"100 KB of [", std::string(100 * 1024, '['), "Error: nested too deeply."},
        {"deep but small", std::string(40, '[') + std::string(40, ']'), "Error: nested too deeply."},
        {"larger than the bound",
         "{\"Vid\": \"1\"}" + std::string(ConfigStorage::kMaxFileSize, ' '), "Error: 27."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the file kept aside by the previous case; otherwise this one would be kept
        // under a numbered name.
        std::filesystem::remove_all(dir_ / "config");
        test::WriteFile(file_, c.content);
        std::vector<std::string> texts;
        {
            test::LogCapture log;
            ConfigStorage store(file_);
            // Two of the cases do contain "Vid", yet nothing is salvaged from a file that fails to
            // load.
            EXPECT_EQ(store.Get("Vid"), "");
            store.Set("Vid", "7");
            texts = log.Texts();
        }
        const std::string failed = "Load config file failed: " + file_.string() + ". ";
        // One line from loading in the constructor, one from the reload inside Set, and one for
        // the file kept aside.
        ASSERT_EQ(texts.size(), 3u);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(texts[0].rfind(failed, 0), 0u) << texts[0];
        EXPECT_EQ(texts[1], texts[0]);  // the set reads the file again
        EXPECT_EQ(texts[0].substr(texts[0].size() - c.error.size()), c.error);
        const auto aside = file_.string() + ".unreadable";
        EXPECT_EQ(texts[2], "Config file that could not be read kept as: " + aside + ".");
        EXPECT_EQ(test::ReadFile(aside), c.content);
        EXPECT_EQ(ConfigStorage(file_).Get("Vid"), "7");
    }
}

// A file kept earlier is never overwritten: the second round finds ".unreadable" taken and moves
// on to ".unreadable.1".
TEST_F(ConfigStorageTest, SecondUnreadableFileIsKeptUnderTheNextFreeName) {
    for (const char* content : {"first", "second"}) {
        test::WriteFile(file_, content);
        ConfigStorage(file_).Set("Vid", "1");
    }
    EXPECT_EQ(test::ReadFile(file_.string() + ".unreadable"), "first");
    EXPECT_EQ(test::ReadFile(file_.string() + ".unreadable.1"), "second");
}

TEST_F(ConfigStorageTest, AFolderInPlaceOfTheFileIsALoggedFailure) {
    // Makes a folder at the settings file's own path, so reading it fails with 21, EISDIR on
    // Linux.
    std::filesystem::create_directories(file_);
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        ConfigStorage store(file_);
        EXPECT_EQ(store.Get("Vid"), "");
        store.Set("Vid", "1");
        EXPECT_EQ(store.Get("Vid"), "1");
        texts = log.Texts();
    }
    const std::string load = "Load config file failed: " + file_.string() + ". Error: 21.";
    // The constructor and Set each try to load, then the save fails. There is no "kept as" line,
    // so the folder is not moved aside like an unreadable file.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         load, load, "Save config file failed: " + file_.string() + ". Error: 21."}));
    EXPECT_TRUE(std::filesystem::is_directory(file_));
}

TEST_F(ConfigStorageTest, ABareFileNameSavesInTheWorkingFolder) {
    const auto old = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::current_path(dir_ / "work");
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        // A bare name has an empty parent path, so the store must manage without a folder to
        // create.
        ConfigStorage store("Config.cfg");
        store.Set("Vid", "1");
        texts = log.Texts();
    }
    // The working folder belongs to the whole process, so it is put back before any check and
    // before the temporary folder goes.
    std::filesystem::current_path(old);
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(texts.empty()) << texts.front();
    EXPECT_EQ(ConfigStorage(dir_ / "work" / "Config.cfg").Get("Vid"), "1");
}

TEST_F(ConfigStorageTest, LeftOverSavingFileIsReusedAndTheOldFileKept) {
    {
        ConfigStorage store(file_);
        store.Set("Vid", "1");
    }
    // What a crash between writing and renaming leaves.
    const auto saving = file_.string() + ".saving";
    // The leftover is longer than the real content and gets a wider mode below, so reused bytes
    // would break the JSON and a reused mode would fail the 0600 check.
    test::WriteFile(saving, "{ \"Vid\": \"half written and much longer than the real one\"");
    ::chmod(saving.c_str(), 0644);
    ConfigStorage store(file_);
    // The half-written text is not taken for settings: the value comes from the settings file.
    EXPECT_EQ(store.Get("Vid"), "1");
    store.Set("SessionKey", "s");
    EXPECT_FALSE(std::filesystem::exists(saving));
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Vid"), "1");
    EXPECT_EQ(reread.Get("SessionKey"), "s");
    EXPECT_EQ(ModeOf(file_), 0600u);
}

// What a crash or a full disk left goes at the next load, with no save needed.
TEST_F(ConfigStorageTest, AStaleSavingFileIsRemovedByTheNextLoad) {
    {
        ConfigStorage store(file_);
        store.Set("Vid", "1");
    }
    const auto saving = file_.string() + ".saving";
    test::WriteFile(saving, "{ \"Vid\": \"half");
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        ConfigStorage store(file_);
        EXPECT_EQ(store.Get("Vid"), "1");
        texts = log.Texts();
    }
    EXPECT_FALSE(std::filesystem::exists(saving));
    EXPECT_EQ(texts, std::vector<std::string>{"Removed stale config file: " + saving + "."});
    // Also when no settings file was ever saved.
    std::filesystem::remove(file_);
    // An empty leftover with no settings file beside it must go too.
    test::WriteFile(saving, "");
    ConfigStorage fresh(file_);
    // Checked before any Get or Set, so the constructor's load alone has to remove it.
    EXPECT_FALSE(std::filesystem::exists(saving));
    EXPECT_EQ(fresh.Get("Vid"), "");
}

// Both stores start out empty, so this works only because Set reads the file again before it
// changes and saves it.
TEST_F(ConfigStorageTest, TwoStoresOnOneFileKeepEachOthersKeys) {
    ConfigStorage wizard(file_);
    ConfigStorage service(file_);
    wizard.Set("Vid", "from-wizard");
    // Saving from memory alone would write just this key and drop "Vid".
    service.Set("SessionKey", "from-service");  // no Load in between
    wizard.Set("RefreshToken", "token");
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Vid"), "from-wizard");
    EXPECT_EQ(reread.Get("SessionKey"), "from-service");
    EXPECT_EQ(reread.Get("RefreshToken"), "token");
    // Load shows the other's values; Set also refreshes what the store holds.
    EXPECT_EQ(service.Get("RefreshToken"), "");
    service.Load();
    EXPECT_EQ(service.Get("RefreshToken"), "token");
    // "wizard" never called Load; it picked this key up in its last Set.
    EXPECT_EQ(wizard.Get("SessionKey"), "from-service");
}

TEST_F(ConfigStorageTest, AFailedSaveIsLoggedAndKeepsTheValueInMemory) {
    // A regular file in the middle of the path gives 20, ENOTDIR on Linux. Loading from there logs
    // nothing, which is why two lines in all are expected below.
    test::WriteFile(dir_ / "blocked", "a file where the folder should be");
    const auto file = dir_ / "blocked" / "Config.cfg";
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        ConfigStorage store(file);
        store.Set("Vid", "1");
        EXPECT_EQ(store.Get("Vid"), "1");
        // A value and children on one node cannot be written as JSON.
        ConfigStorage mixed(file_);
        mixed.Set("Org", "1");
        // "Org" now holds the value "1" and a child as well, so turning the tree into JSON fails
        // before the file is touched.
        mixed.Set("Org.Version", "2");
        texts = log.Texts();
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Save config file failed: " + file.string() + ". Error: 20.");
    EXPECT_EQ(texts[1].rfind("Save config file failed: " + file_.string() + ". Error: ", 0), 0u)
        << texts[1];
    ConfigStorage reread(file_);
    EXPECT_EQ(reread.Get("Org"), "1");  // the file kept its last good content
}

TEST_F(ConfigStorageTest, WithoutItsLockTheStoreStillWorks) {
    // A regular file stands where the lock's root folder should be, so the lock cannot be created.
    test::WriteFile(dir_ / "file", "x");
    const auto old = test::MachineRoot();
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", (dir_ / "file").c_str(), 1);
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        ConfigStorage store(file_);
        store.Set("Vid", "1");
        EXPECT_EQ(store.Get("Vid"), "1");
        texts = log.Texts();
    }
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", old.c_str(), 1);
    // A single line covers both the constructor and Set: the missing lock is reported once per
    // store here, not on each use.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Create mutex for config storage failed. Error: ", 0), 0u) << texts[0];
    EXPECT_EQ(ConfigStorage(file_).Get("Vid"), "1");
}

// Stores that reach a file by different folder paths still agree on the lock. The price is that
// unrelated files of the same name wait for each other.
TEST_F(ConfigStorageTest, LockNameDependsOnTheFileNameAlone) {
    EXPECT_EQ(ConfigStorage::MutexName(dir_ / "a" / "Config.cfg"),
              "Global\\Corvane.KeltoTaliqPlugin.Config_Config.cfg");
    EXPECT_EQ(ConfigStorage::MutexName(dir_ / "b" / "Config.cfg"),
              ConfigStorage::MutexName(dir_ / "a" / "Config.cfg"));
    EXPECT_EQ(ConfigStorage::MutexName("AuthorConfig.cfg"),
              "Global\\Corvane.KeltoTaliqPlugin.Config_AuthorConfig.cfg");

    // Stores in two folders take one lock: while it is held elsewhere, neither
    // can get it.
    platform::NamedMutex held(ConfigStorage::MutexName(dir_ / "a" / "Config.cfg"));
    ASSERT_TRUE(held.Lock());
    // Starts as the failing answer, so the check passes only if TryLock really ran and was
    // refused.
    bool other_got_it = true;
    // Uses another thread, so the result does not depend on whether the holder may take the lock a
    // second time.
    std::thread other([&] {
        platform::NamedMutex second(ConfigStorage::MutexName(dir_ / "b" / "Config.cfg"));
        other_got_it = second.TryLock();
    });
    // The join comes before the flag is read and before Unlock, so the attempt surely falls within
    // the time the lock is held.
    other.join();
    EXPECT_FALSE(other_got_it);
    held.Unlock();
}

TEST_F(ConfigStorageTest, TwoProcessesWritingDifferentKeysLoseNothing) {
    constexpr int kCount = 150;
    // Both children are started before either is waited for, so their 300 saves can interleave.
    // Each one reads, changes and rewrites the whole file, so a gap in the locking would show as a
    // missing key.
    auto first =
        test::StartChild({CONFIG_WRITER, file_.string(), "Service", std::to_string(kCount)});
    auto second =
        test::StartChild({CONFIG_WRITER, file_.string(), "Wizard", std::to_string(kCount)});
    EXPECT_EQ(test::FinishChild(first).status, 0);
    EXPECT_EQ(test::FinishChild(second).status, 0);
    ConfigStorage store(file_);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(store.Get("Service." + std::to_string(i)), "Service-" + std::to_string(i));
        EXPECT_EQ(store.Get("Wizard." + std::to_string(i)), "Wizard-" + std::to_string(i));
    }
}

}  // namespace
}  // namespace taliq::base
