/*
 * Exercises logging from the formatted line up to whole runs of the logger. The first tests call
 * the line formatter directly with fixed times under a fixed time zone. The others mainly follow
 * one path: make a temporary folder, install the logger with InitializeLogging, write LogRecord
 * statements, take it down with ShutdownLogging and read the files back. Shutdown comes before the
 * reading because lines are posted and may reach the file later; the flush and idle tests read
 * earlier on purpose. The logger, the time zone, the global locale and the system log outlive a
 * single test, so tests restore them or compare with a count taken before.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <functional>
#include <iomanip>
#include <locale>
#include <regex>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/base/log/log.h"
#include "common/base/log/log_manager_impl.h"
#include "platform/service_control/service_control.h"
#include "platform/system_info/system_info.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::base {
namespace {

namespace fs = std::filesystem;

// Regular files directly in the folder; sub folders are not entered, so a category's files need a
// call of their own. Sorted by path because directory_iterator gives no order. A missing folder
// throws, which fails the test.
std::vector<fs::path> LogFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Sets TZ for the whole process and puts the earlier state back at the end of the scope. tzset
// must follow each change so that the C library's local time conversion takes the new zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied at once, since the setenv below may make the pointer from getenv invalid.
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Without a value if TZ was not set at all; the destructor then removes the variable instead
    // of setting it.
    std::optional<std::string> old_;
};

TEST(LogLine, FormatIsLocalTimeMicrosecondsPaddedThreadIdAndCrLf) {
    ScopedTimeZone zone("UTC");
    // 2017-05-11 09:05:03 UTC
    const auto time = internal::LogClock::time_point(std::chrono::seconds(1494493503)) +
                      std::chrono::microseconds(42);
    // The thread id is filled with zeros to five digits, so 1234 becomes 01234, while the six
    // digits of 123456 below stay whole.
    EXPECT_EQ(internal::FormatLogLine(time, 1234, "text"),
              "2017-05-11 09:05:03.000042 [01234]  text\r\n");
    EXPECT_EQ(internal::FormatLogLine(time, 123456, "text"),
              "2017-05-11 09:05:03.000042 [123456]  text\r\n");
}

TEST(LogLine, ConsecutiveLinesEachCarryTheirOwnSecondAndMicroseconds) {
    ScopedTimeZone zone("UTC");
    const auto at = [](std::int64_t seconds, std::int64_t micros) {
        return internal::LogClock::time_point(std::chrono::seconds(seconds)) +
               std::chrono::microseconds(micros);
    };
    // In order, as a log thread formats them: within one second, across its
    // end, across a day's end, and back to an earlier second.
    const struct {
        internal::LogClock::time_point time;
        ThreadId thread;
        const char* head;
    } cases[] = {
        {at(1494493503, 0), 1, "2017-05-11 09:05:03.000000 [00001]  "},
        {at(1494493503, 999999), 99999, "2017-05-11 09:05:03.999999 [99999]  "},
        {at(1494493504, 1), 100000, "2017-05-11 09:05:04.000001 [100000]  "},
        {at(1494547199, 500000), 0, "2017-05-11 23:59:59.500000 [00000]  "},
        {at(1494547200, 0), 42, "2017-05-12 00:00:00.000000 [00042]  "},
        {at(1494493503, 7), 3, "2017-05-11 09:05:03.000007 [00003]  "},
    };
    // All cases go through the formatter on one thread in table order, so a date or second kept
    // from the call before would show. The last case returns from 2017-05-12 to 09:05:03 of the
    // day before.
    for (const auto& c : cases) {
        EXPECT_EQ(internal::FormatLogLine(c.time, c.thread, "x"), std::string(c.head) + "x\r\n");
    }
}

TEST(LogLine, LocalTimeFollowsTheZone) {
    // POSIX zone strings count hours west of Greenwich, so "CET-1" lies one hour east of UTC:
    // 09:05:03 UTC is written as 10:05:03.
    ScopedTimeZone zone("CET-1");
    const auto time = internal::LogClock::time_point(std::chrono::seconds(1494493503));
    // The first 26 characters are the date (10), a space, the time (8) and the point with six
    // digits (7).
    EXPECT_EQ(internal::FormatLogLine(time, 7, "").substr(0, 26), "2017-05-11 10:05:03.000000");
}

TEST(Logging, StatementsWithoutAManagerLeaveNoTrace) {
    test::TempDir dir;
    LogRecord() << "before";
    // No statement is made between start and shutdown, so the empty folder at the end also shows
    // that starting alone makes no file.
    InitializeLogging(dir.path(), "", true);
    ShutdownLogging();
    LogRecord() << "after";
    EXPECT_EQ(InstalledLogManager(), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Logging, DefaultCategoryWritesIntoTheFolderAndOthersIntoSubFolders) {
    test::TempDir dir;
    InitializeLogging(dir.path(), "", true);
    LogRecord() << "[Test] Value: " << 42 << ".";
    LogRecord("SystemInfo") << "cpu";
    std::thread other([] { LogRecord() << "from another thread"; });
    // Joined before the shutdown, and started after the first statement, so the order of the two
    // lines in the file is fixed and one regex can match the whole content.
    other.join();
    ShutdownLogging();

    // In a fresh folder the counter at the end of the name starts at 0, for the top folder and for
    // the category's folder alike.
    const std::regex name(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_0\.log)");
    auto top = LogFiles(dir.path());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_TRUE(std::regex_match(top[0].filename().string(), name)) << top[0];
    auto info = LogFiles(dir / "SystemInfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(std::regex_match(info[0].filename().string(), name)) << info[0];

    const std::string content = test::ReadFile(top[0]);
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[\d{5,}\]  \[Test\] Value: 42\.\r\n)"
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[\d{5,}\]  from another thread\r\n)");
    EXPECT_TRUE(std::regex_match(content, line)) << content;
    EXPECT_NE(test::ReadFile(info[0]).find("]  cpu\r\n"), std::string::npos);
}

// The system log's lines for this test program, looked up by the executable's file name. If the
// file does not exist, the stream fails and the result is empty. Entries of earlier runs may be
// among them, so callers count before and after or search for their own folder's path.
std::vector<std::string> SystemLogEntries() {
    std::vector<std::string> entries;
    std::ifstream in(platform::EventLogFile(platform::ExecutablePath().filename().string()));
    for (std::string line; std::getline(in, line);) {
        entries.push_back(line);
    }
    return entries;
}

// Counts the strings that contain the part; a string that contains it twice still adds one.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// A full disk, played by a file size limit in a child process: the failure is
// told once on standard error and once to the system log, and the program goes
// on to its normal end.
TEST(LoggingDeathTest, AFullDiskIsToldOnceAndLoggingGoesOn) {
    // Forked, so the child writes into this test's folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    const std::size_t before = CountContaining(SystemLogEntries(), "The log cannot be written");
    // Runs in the forked child only, so the size limit and the ignored signal do not touch the
    // test process. With SIGXFSZ ignored, a write past the limit fails with an error instead of
    // ending the child.
    const auto log_on_a_full_disk = [&dir] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // A line takes a little over 100 bytes with its head, so the limit is reached after
        // roughly forty of the 500 lines, and the rest are logged with the failure already
        // present.
        limit.rlim_cur = limit.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        InitializeLogging(dir.path(), "", false);
        for (int i = 0; i < 500; ++i) {
            LogRecord() << "line " << i << " " << std::string(60, 'x');
        }
        ShutdownLogging();
        std::fprintf(stderr, "went on\n");
        // Ends the child without unwinding the stack, so the destructor of the test's folder
        // object does not run there and the parent can go on using it.
        std::exit(0);
    };
    EXPECT_EXIT(log_on_a_full_disk(), ::testing::ExitedWithCode(0),
        "The log cannot be written in " + dir.path().string() + ": .*Going on without it\\.\n"
        "went on");
    // The temporary folder's path ties the entry to this run; the check below then shows that the
    // total over all folders rose by just one.
    EXPECT_EQ(CountContaining(SystemLogEntries(), "The log cannot be written in " + dir.path().string()),
              1u);
    EXPECT_EQ(before, CountContaining(SystemLogEntries(), "The log cannot be written") - 1);
}

// A log folder that cannot be made (a file stands in its place).
TEST(Logging, AFolderThatCannotBeMadeIsToldAndNothingEnds) {
    test::TempDir dir;
    test::WriteFile(dir / "blocked", "a file where the log folder should be");
    // A path below a regular file cannot be created by any account, whereas missing permissions
    // would not stop a test run as root.
    const auto folder = dir / "blocked" / "Logs";
    ::testing::internal::CaptureStderr();
    InitializeLogging(folder, "", true);
    LogRecord() << "first";
    LogRecord() << "second";
    ShutdownLogging();
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountContaining({told}, "The log cannot be written in " + folder.string() + ": "), 1u)
        << told;
    EXPECT_EQ(CountContaining(SystemLogEntries(), "The log cannot be written in " + folder.string()),
              1u);
}

TEST(Logging, LinesPostedJustBeforeShutdownAreWritten) {
    test::TempDir dir;
    InitializeLogging(dir.path(), "", false);
    for (int i = 0; i < 5000; ++i) {
        LogRecord() << "line " << i;
    }
    ShutdownLogging();
    auto texts = test::ReadLogTexts(dir.path());
    // The count shows that no line was lost, and the last text that the final statement is also
    // last in the file.
    ASSERT_EQ(texts.size(), 5000u);
    EXPECT_EQ(texts.back(), "line 4999");
}

// For a process that ends with `_exit`: what was posted is in the file when
// the flush returns, and logging goes on after it.
TEST(Logging, FlushWritesEveryPostedLineWhileLoggingGoesOn) {
    EXPECT_TRUE(FlushLogging()) << "nothing installed: nothing to wait for";
    test::TempDir dir;
    InitializeLogging(dir.path(), "", false);
    for (int i = 0; i < 5000; ++i) {
        LogRecord() << "line " << i;
    }
    // The file is read right after this call with the logger still installed, so the lines must be
    // there without help from the shutdown.
    ASSERT_TRUE(FlushLogging());
    auto texts = test::ReadLogTexts(dir.path());
    ASSERT_EQ(texts.size(), 5000u);
    EXPECT_EQ(texts.back(), "line 4999");
    LogRecord() << "after";
    ShutdownLogging();
    texts = test::ReadLogTexts(dir.path());
    // The 5000 flushed lines plus the one logged after the flush: nothing was written twice or
    // replaced.
    ASSERT_EQ(texts.size(), 5001u);
    EXPECT_EQ(texts.back(), "after");
    EXPECT_TRUE(FlushLogging());
}

// A thread the thread manager does not own (a library's thread) may log at any
// moment, also while logging shuts down.
TEST(Logging, AForeignThreadLoggingThroughShutdownIsSafe) {
    // Where the shutdown meets the other thread differs from run to run, so repeating it covers
    // more of the possible moments.
    for (int round = 0; round < 30; ++round) {
        test::TempDir dir;
        InitializeLogging(dir.path(), "", false);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread foreign([&] {
            for (int n = 0; !stop; ++n) {
                LogRecord() << "foreign " << n;
                written = n + 1;  // counted once the statement has ended
            }
        });
        // Makes sure the shutdown hits a thread in full flow. These 50 statements have ended
        // before it begins, so their lines must be in the file.
        while (written < 50) {
            std::this_thread::yield();
        }
        ShutdownLogging();
        // Read after the shutdown has returned, while the thread still logs. Statements made after
        // it leave no line, so the file may hold fewer than this count.
        const int at_shutdown = written;
        stop = true;
        foreign.join();
        const auto texts = test::ReadLogTexts(dir.path());
        ASSERT_GE(texts.size(), 50u);
        // The one extra is a statement whose line was taken but which was not yet counted: with
        // written at 80, the line "foreign 80" may already be the 81st in the file.
        EXPECT_LE(texts.size(), static_cast<std::size_t>(at_shutdown) + 1);
        EXPECT_EQ(texts.front(), "foreign 0");
    }
}

// Lines are pushed to the file once per batch: a batch's last line must not
// stay in a buffer until the next line or the shut-down.
TEST(Logging, AnIdleLogHasWrittenEveryLineWithoutAFlush) {
    test::TempDir dir;
    InitializeLogging(dir.path(), "", false);
    for (int round = 1; round <= 3; ++round) {
        // Rounds of 7, 14 and 21 lines, each starting only after the last line of the round before
        // was seen in the file, so the log falls idle between them.
        for (int i = 0; i < round * 7; ++i) {
            LogRecord() << "round " << round << " line " << i;
        }
        const std::string last = "round " + std::to_string(round) + " line " + std::to_string(round * 7 - 1);
        EXPECT_TRUE(test::WaitUntil([&] {
            const auto texts = test::ReadLogTexts(dir.path());
            return !texts.empty() && texts.back() == last;
        })) << "still buffered: " << last;
    }
    ShutdownLogging();
}

// Statements on one thread share its stream: what one statement set must not
// reach the next, and a statement made inside another keeps both whole.
struct LogsWhileStreamed {
    int value;
};
// Logs a statement of its own while the outer one on the same thread is still open. The inner line
// comes first in the log because the outer one is posted only when its statement ends.
std::ostream& operator<<(std::ostream& out, const LogsWhileStreamed& logged) {
    LogRecord() << "inner " << logged.value;
    return out << "outer value " << logged.value;
}

TEST(Logging, StatementsOnOneThreadDoNotReachIntoEachOther) {
    struct Case {
        const char* name;
        std::function<void()> first;
        std::vector<std::string> expected;
    };
    // The last expected text is the same in each case: the plain statement made after the case.
    // The width of 3 pads "x" with two blanks, which with the written blank gives three. Left-over
    // hex would turn 255 into "ff", a left-over precision 1.5 into "1.500", and a left-over fill
    // the blanks into stars.
    const std::vector<Case> cases = {
        {"hex", [] { LogRecord() << std::hex << 255; }, {"ff", "255 1.5   x"}},
        {"precision and fixed",
         [] { LogRecord() << std::fixed << std::setprecision(3) << 1.5; },
         {"1.500", "255 1.5   x"}},
        {"width and fill", [] { LogRecord() << std::setfill('*') << std::setw(5) << 7; }, {"****7", "255 1.5   x"}},
        {"boolalpha", [] { LogRecord() << std::boolalpha << true; }, {"true", "255 1.5   x"}},
        {"a statement inside another",
         [] { LogRecord() << "before " << LogsWhileStreamed{4} << " after"; },
         {"inner 4", "before outer value 4 after", "255 1.5   x"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::LogCapture log;
        item.first();
        LogRecord() << 255 << " " << 1.5 << " " << std::setw(3) << "x";
        EXPECT_EQ(log.Texts(), item.expected);
    }
}

TEST(Logging, NumbersIgnoreTheGlobalLocale) {
    // A locale that groups thousands, as many national ones do.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        // The character with value 3 asks for groups of three digits, so under this locale 12345
        // would read "12.345" and 2.5 would read "2,5".
        std::string do_grouping() const override { return "\3"; }
        char do_decimal_point() const override { return ','; }
    };
    // The new locale owns the facet and deletes it with its last copy, so there is no delete here.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    std::vector<std::string> texts;
    {
        test::LogCapture log;
        LogRecord() << "Waiting X(" << 12345 << "). " << 2.5 << " " << 1234567890123LL;
        // Copied out because the capture ends with this block.
        texts = log.Texts();
    }
    // Put back before the check, so that neither a failure message nor a later test runs under the
    // grouping locale.
    std::locale::global(old);
    EXPECT_EQ(texts, std::vector<std::string>{"Waiting X(12345). 2.5 1234567890123"});
}

TEST(Logging, RotatesBySizeAndContinuesTheCounter) {
    test::TempDir dir;
    LogOptions options;
    // A line is 138 bytes with its head and line end: seven make 966 and eight 1104. Whether a
    // file closes before or after passing 1000, 20 lines need at least three files. The size check
    // below leaves room for one line over the limit.
    options.rotation_size = 1000;
    const std::string text(100, 'x');  // about 140 bytes a line with the head
    InitializeLogging(dir.path(), "", false, options);
    for (int i = 0; i < 20; ++i) {
        LogRecord("Cdn") << text;
    }
    ShutdownLogging();
    auto first_run = LogFiles(dir / "Cdn");
    ASSERT_GE(first_run.size(), 3u);
    for (const auto& file : first_run) {
        EXPECT_LE(fs::file_size(file), 1000u + 200u) << file;
    }

    // A new run continues after the highest counter found.
    InitializeLogging(dir.path(), "", false, options);
    LogRecord("Cdn") << "next run";
    ShutdownLogging();
    auto second_run = LogFiles(dir / "Cdn");
    ASSERT_EQ(second_run.size(), first_run.size() + 1);
    // Counters start at 0, so after three files the highest is 2 and the next run's file ends in
    // "_3.log". The leading underscore keeps "_13.log" from matching.
    std::string counter = "_" + std::to_string(first_run.size()) + ".log";
    bool found = false;
    for (const auto& file : second_run) {
        if (file.filename().string().ends_with(counter)) {
            found = test::ReadFile(file).find("next run") != std::string::npos;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(test::ReadLogTexts(dir.path()).size(), 21u);
}

TEST(Logging, CollectorKeepsClosedFilesUnderTheLimitOldestFirst) {
    test::TempDir dir;
    LogOptions options;
    options.rotation_size = 1000;
    // The 100 lines make about 14000 bytes, several times this limit, so the collector has to
    // remove files. The newest line must survive, which shows that the oldest go first.
    options.collector_max_size = 3000;
    InitializeLogging(dir.path(), "", true, options);
    for (int i = 0; i < 100; ++i) {
        LogRecord("Cdn") << std::string(100, 'a') << i;
    }
    ShutdownLogging();
    std::uintmax_t total = 0;
    for (const auto& file : LogFiles(dir / "Cdn")) {
        total += fs::file_size(file);
    }
    EXPECT_LE(total, 3000u);
    auto texts = test::ReadLogTexts(dir / "Cdn");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), std::string(100, 'a') + "99");
}

// Sets access and write time to the same second. ASSERT_EQ needs a function returning void and
// leaves only this helper: the calling test goes on, marked as failed.
void SetWriteTime(const fs::path& path, std::time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(Logging, ShutdownRemovesFilesOlderThanSevenDays) {
    constexpr std::time_t kNow = 1'700'000'000;
    constexpr std::time_t kWeek = 604800;
    struct Case {
        const char* path;
        std::time_t written;
        bool kept;
    };
    // Only files strictly older than a week go: 1699395200 stays and 1699395199 is removed. The
    // name's ending does not matter, files one folder down are covered, and those two folders down
    // are left alone however old.
    const Case cases[] = {
        {"exactly-a-week.log", kNow - kWeek, true},
        {"a-week-and-a-second.log", kNow - kWeek - 1, false},
        {"in-the-future.log", kNow + 3600, true},
        {"notes.txt", kNow - 30 * 86400, false},
        {"Cdn/old.log", kNow - kWeek - 1, false},
        {"Cdn/new.log", kNow - 60, true},
        {"Cdn/deeper/old.log", kNow - 90 * 86400, true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::WriteFile(dir / c.path, "x");
        SetWriteTime(dir / c.path, c.written);
    }
    LogOptions options;
    // A fixed clock makes the one-second border exact; with the real time the result would depend
    // on how long the test took.
    options.clock = [] { return kNow; };
    InitializeLogging(dir.path(), "", true, options);
    ShutdownLogging();
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir / c.path), c.kept) << c.path;
    }
}

TEST(Logging, WithoutTheFlagNothingIsRemoved) {
    test::TempDir dir;
    test::WriteFile(dir / "ancient.log", "x");
    // A time in 1970, far older than a week by the real clock, so only the false flag below can be
    // what keeps the file.
    SetWriteTime(dir / "ancient.log", 1000);
    InitializeLogging(dir.path(), "", false);
    ShutdownLogging();
    EXPECT_TRUE(fs::exists(dir / "ancient.log"));
}

}  // namespace
}  // namespace taliq::base
