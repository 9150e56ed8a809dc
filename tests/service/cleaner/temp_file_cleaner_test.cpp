/*
 * Checks the removal of old temp files on a real directory tree with a frozen clock. `File`
 * backdates what it writes against `kNow`, `MakeCleaner` gives the cleaner the same clock, and the
 * tests compare the count from `Clean` with what is left on disk and with the captured log. The
 * cleaning tests call `Clean` directly, except the last, which leaves the work to `Start` and
 * watches the clock being read.
 */
#include "service/cleaner/temp_file_cleaner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "common/base/thread/asio_thread.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1800000000;
constexpr std::int32_t kInterval = 1000;

// Sets the time of a link itself, not of the file it points to; the link test depends on that. A
// failed assertion leaves this helper only, so the calling test goes on with the failure recorded.
void SetMtime(const fs::path& path, std::int64_t when) {
    timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

class TempFileCleanerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp());
        thread_->Start();
    }
    void TearDown() override {
        thread_->Stop();
        // `dir_` is destroyed only after this, so the temp folder outlives the thread.
        thread_->Join();
    }

    std::shared_ptr<TempFileCleaner> MakeCleaner() {
        TempFileCleanerOptions options;
        options.interval_seconds = kInterval;
        options.temp_dir = temp();
        options.now = [] { return kNow; };
        options.thread = thread_;
        return std::make_shared<TempFileCleaner>(options);
    }

    fs::path File(const std::string& name, std::int64_t age) {
        const fs::path path = temp() / name;
        fs::create_directories(path.parent_path());
        test::WriteFile(path, "x");
        // Done after the write, which would bring the time back to the present. A negative age
        // lies ahead of the clock: -5000 gives 1800005000.
        SetMtime(path, kNow - age);
        return path;
    }

    fs::path temp() const { return dir_.path() / "temp"; }

    test::TempDir dir_{"ktq-clean"};
    std::shared_ptr<base::Thread> thread_ = std::make_shared<base::AsioThread>("TestCleaner");
};

TEST_F(TempFileCleanerTest, AgeRule) {
    struct Case {
        const char* name;
        std::int64_t age;
        bool stays;
    };
    // The limit itself is still young enough: at an interval of 1000, a file of age 1000 stays and
    // one of age 1001 goes. Two of the five rows are past it, hence the count of 2 below.
    const Case cases[] = {
        {"exactly one interval", kInterval, true},
        {"a second older", kInterval + 1, false},
        {"much older, deep", 100 * kInterval, false},
        {"new", 0, true},
        {"in the future", -5000, true},
    };
    for (const auto& c : cases) {
        File(std::string("sub/dir/") + c.name, c.age);
    }
    fs::create_directories(temp() / "empty-old-folder");
    // Aged after its creation, so that only its being a folder can keep it.
    SetMtime(temp() / "empty-old-folder", kNow - 100 * kInterval);

    test::LogCapture log;
    EXPECT_EQ(MakeCleaner()->Clean(), 2u);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(temp() / "sub/dir" / c.name), c.stays) << c.name;
    }
    EXPECT_TRUE(fs::exists(temp() / "empty-old-folder"));
    const auto texts = log.Texts();
    // The whole log is compared: a removal that works adds no line of its own.
    EXPECT_EQ(texts, (std::vector<std::string>{"[TempFileCleaner] Begin cleaning temp files.",
                                              "[TempFileCleaner] End cleaning temp files. Count: 2."}));
}

TEST_F(TempFileCleanerTest, LinksAreNeitherFollowedNorRemoved) {
    test::TempDir outside("ktq-outside");
    test::WriteFile(outside / "keep.txt", "x");
    SetMtime(outside / "keep.txt", kNow - 10 * kInterval);
    // `keep.txt` behind this link is old enough to go, so a cleaner that walked into linked
    // folders would delete it.
    fs::create_directory_symlink(outside.path(), temp() / "linked");
    fs::create_symlink(outside / "keep.txt", temp() / "file-link");
    // Makes the link as old as its target; otherwise its fresh time alone would keep it.
    SetMtime(temp() / "file-link", kNow - 10 * kInterval);
    EXPECT_EQ(MakeCleaner()->Clean(), 0u);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(temp() / "file-link"));
}

TEST_F(TempFileCleanerTest, HeldAndUnremovableFilesDoNotStopTheOthers) {
    const auto held = File("a-held.tmp", 2 * kInterval);
    const auto other = File("b-other.tmp", 2 * kInterval);
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock belongs to one opening of the file, so it also stands against a second opening
    // within this same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // A file in a folder that may not be written cannot be removed (unless we
    // are root, who may remove anything; then it just goes).
    const auto locked_folder = temp() / "ro";
    const auto stuck = File("ro/stuck.tmp", 2 * kInterval);
    // The folder can still be listed and entered, but deleting an entry needs write permission on
    // it.
    fs::permissions(locked_folder, fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;

    test::LogCapture log;
    // The count covers the files past the limit, not those that went: the held one is in it though
    // it stays, and so is the stuck one.
    EXPECT_EQ(MakeCleaner()->Clean(), 3u);
    fs::permissions(locked_folder, fs::perms::owner_all);
    ::close(fd);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(fs::exists(stuck), !root);
    const auto texts = log.Texts();
    if (!root) {
        // Begin, one error and end: the held file is passed over without a line.
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[1].rfind("[TempFileCleaner] Clean temp file error. ErrorCode: ", 0), 0u);
        EXPECT_NE(texts[1].find("Path1: \"" + stuck.string() + "\", Path2: \"\"."),
                  std::string::npos);
    }
    EXPECT_EQ(texts.back(), "[TempFileCleaner] End cleaning temp files. Count: 3.");
}

TEST_F(TempFileCleanerTest, MissingFolderCountsZero) {
    fs::remove_all(temp());
    test::LogCapture log;
    EXPECT_EQ(MakeCleaner()->Clean(), 0u);
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 3u);
    // A missing folder is logged as an error, and the closing line still follows.
    EXPECT_EQ(texts[1].rfind("[TempFileCleaner] Clean temp file error. ErrorCode: ", 0), 0u);
    EXPECT_EQ(texts[2], "[TempFileCleaner] End cleaning temp files. Count: 0.");
}

TEST_F(TempFileCleanerTest, PeriodsFromTheTestSwitch) {
    TempFileCleanerOptions options;
    options.thread = thread_;
    ::unsetenv("EnableKeltoTaliqPluginTestDomain");
    EXPECT_EQ(std::make_shared<TempFileCleaner>(options)->interval_seconds(), 86400);
    ::setenv("EnableKeltoTaliqPluginTestDomain", "True", 1);
    // Built while the variable is set and asked after it is cleared: 120 shows that the period is
    // settled at construction.
    auto test_hosts = std::make_shared<TempFileCleaner>(options);
    ::unsetenv("EnableKeltoTaliqPluginTestDomain");
    EXPECT_EQ(test_hosts->interval_seconds(), 120);
}

TEST_F(TempFileCleanerTest, StartCleansOnePeriodLaterAndAgain) {
    File("old.tmp", 2 * kInterval);
    TempFileCleanerOptions options;
    options.interval_seconds = 1;
    options.temp_dir = temp();
    options.thread = thread_;
    // Raised by whichever thread runs the cleaner and read by this one, hence atomic.
    std::atomic<int> calls{0};
    options.now = [&calls] {
        ++calls;
        return kNow;
    };
    auto cleaner = std::make_shared<TempFileCleaner>(options);
    cleaner->Start();
    // Bounds the wait, so a cleaner that does not repeat fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls.load() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(calls.load(), 2);
    EXPECT_FALSE(fs::exists(temp() / "old.tmp"));
}

}  // namespace
}  // namespace taliq::logic
