/*
 * Drives the saving manager without a login session: the tests call OnLoginFinished and Start
 * themselves and supply the vid and the test-host switch through callbacks into the fixture.
 * Results are read back from the statistic file, whose records are split at commas, and from the
 * log. Event tests use intervals of an hour so that no counter record mixes in, while the counter
 * test polls the file, as its records come from a running timer. Counts are static in
 * StatisticManager and so shared by the whole process, which is why that test empties them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/base/system/version.h"
#include "service/statistic/statistic_manager.h"
#include "service/statistic/statistic_saving_manager.h"
#include "statistic_fixture.h"
#include "support/log_capture.h"

namespace taliq::test {
namespace {

using logic::StatisticSavingManager;
using logic::StatisticSavingOptions;

// The key (last field) of each record line.
std::vector<std::string> Keys(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const std::string& line : lines) {
        // For "a,b,k" this gives "k". Without a comma rfind returns npos, and npos + 1 wraps to 0,
        // so the whole line is the key.
        keys.push_back(line.substr(line.rfind(',') + 1));
    }
    return keys;
}

// The fourth field of a simple record: the vid.
std::string VidOf(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        // Each round moves to the start of the next field. In "a,b,c,7,0,k" the position goes 0,
        // 2, 4, 6, and the next comma at 7 leaves "7". With too few commas npos + 1 wraps to 0 and
        // the scan starts over, so the line must be a full record.
        at = line.find(',', at) + 1;
    }
    return line.substr(at, line.find(',', at) - at);
}

// The fifth field of a simple record: the value.
std::string ValueOf(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        // One round more than in VidOf: in "a,b,c,7,0,k" the position ends at 8, which gives "0".
        at = line.find(',', at) + 1;
    }
    return line.substr(at, line.find(',', at) - at);
}

// The callbacks given to the saving manager capture this fixture, so the members they read must
// live as long as the manager may call them.
class StatisticSavingManagerTest : public StatisticFixture {
protected:
    // A saving manager whose counter interval is short or never reached.
    std::shared_ptr<StatisticSavingManager> MakeSaving(bool test_hosts,
                                                       std::chrono::milliseconds interval,
                                                       std::chrono::milliseconds test_interval,
                                                       const std::string& folder = "Service") {
        StatisticSavingOptions options;
        // The cast to seconds cuts off fractions: 1500 ms becomes 1 s and 999 ms becomes 0, so
        // callers pass whole seconds.
        options.counter_interval = std::chrono::duration_cast<std::chrono::seconds>(interval);
        options.test_counter_interval =
            std::chrono::duration_cast<std::chrono::seconds>(test_interval);
        options.test_hosts = [this, test_hosts] {
            // Counted so that a test can check how often the switch is asked; atomic, whichever
            // thread asks.
            ++switch_reads_;
            return test_hosts;
        };
        auto saving = std::make_shared<StatisticSavingManager>(options);
        auto manager_options = Options();
        manager_options.folder = dir_ / "Statistic" / folder;
        // The vid is handed over as a callback, not a value, so a test can change vid_ between two
        // logins of the same manager.
        saving->Initialize(MakeManager(manager_options), [this] { return vid_.load(); });
        return saving;
    }

    std::atomic<std::uint64_t> vid_{0};
    std::atomic<int> switch_reads_{0};
};

// The second login repeats kelto_plugin_version under the new vid, while service_startup stays
// with the first login alone.
TEST_F(StatisticSavingManagerTest, TwoLoginsRecordEvent3TwiceAndEvent2Once) {
    LogCapture log;
    auto saving = MakeSaving(false, std::chrono::hours(1), std::chrono::hours(1));
    auto manager = saving->statistic_manager();
    vid_ = 10001;
    saving->OnLoginFinished();
    // Drained before vid_ changes: the callback returns the value of the moment, so a late read
    // would put 10002 into the records of the first login.
    DrainLogic(3);
    vid_ = 10002;
    saving->OnLoginFinished();
    DrainLogic(3);

    auto lines = FileLines(manager->statistic_file());
    EXPECT_EQ(Keys(lines), (std::vector<std::string>{"kelto_plugin_version", "service_startup",
                                                     "kelto_plugin_version"}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(VidOf(lines[0]), "10001");
    EXPECT_EQ(VidOf(lines[1]), "10001");
    EXPECT_EQ(VidOf(lines[2]), "10002");
    for (const std::string& line : lines) {
        // Event records have the value 0, unlike counter records, which hold the count there.
        EXPECT_EQ(ValueOf(line), "0");
    }
    OnLogic([&] { EXPECT_EQ(manager->vid(), 10002u); });
    // The records carry the program's version.
    EXPECT_NE(lines[0].find("," + base::GetModuleVersion() + ","), std::string::npos);

    auto texts = log.Texts();
    auto count = [&](const std::string& text) {
        return std::count(texts.begin(), texts.end(), text);
    };
    EXPECT_EQ(count("[StatisticSavingManager] Login finish."), 2);
    EXPECT_EQ(count("[StatisticSavingManager] Set vid."), 2);
}

// Counters become one record per code and interval, valued by the count; an
// interval without counts adds nothing. Which interval applies depends on the
// test-host switch, read once by Start.
TEST_F(StatisticSavingManagerTest, CountersBecomeOneRecordPerCodePerInterval) {
    // Each case sets one interval to a second and the other to an hour. Records that appear within
    // kPatience therefore prove which of the two was applied.
    struct Case {
        const char* name;
        bool test_hosts;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds test_interval;
    };
    const Case cases[] = {
        {"normal interval", false, std::chrono::seconds(1), std::chrono::hours(1)},
        {"test-host interval", true, std::chrono::hours(1), std::chrono::seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir log_dir("ktq-stat-log");
        base::InitializeLogging(log_dir.path(), "", false);
        // Destroyed after the managers declared below it and before log_dir above it, so logging
        // stops while its folder still exists. This also holds when a failed ASSERT leaves the
        // loop body early.
        struct LoggingStop {
            ~LoggingStop() { base::ShutdownLogging(); }
        } logging_stop;
        // Throws away what earlier tests or the previous case counted, which would otherwise be
        // added to the expected 5 and 2.
        logic::StatisticManager::TakeCounts();
        switch_reads_ = 0;
        auto saving = MakeSaving(c.test_hosts, c.interval, c.test_interval, c.name);
        auto manager = saving->statistic_manager();
        // Counted before Start, so the first interval takes them all: five of code 23 give one
        // record with the value 5, two of code 40 one with the value 2.
        for (int i = 0; i < 5; ++i) {
            logic::StatisticManager::IncreaseCount(23);
        }
        logic::StatisticManager::IncreaseCount(40);
        logic::StatisticManager::IncreaseCount(40);
        saving->Start();

        // Polls until the file has at least `count` lines or kPatience runs out. It returns what
        // is there in both cases, so the caller must check the size before indexing.
        auto wait_lines = [&](std::size_t count) {
            auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (FileLines(manager->statistic_file()).size() < count &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return FileLines(manager->statistic_file());
        };
        auto lines = wait_lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(Keys(lines),
                  (std::vector<std::string>{"msgsend_KELTOreceive", "msgrcv_SDKback_file"}));
        EXPECT_EQ(ValueOf(lines[0]), "5");
        EXPECT_EQ(ValueOf(lines[1]), "2");

        // Two more timer runs: at least one whole interval without counts.
        auto triggers = [&] {
            auto texts = ReadLogTexts(log_dir.path());
            return std::count(texts.begin(), texts.end(),
                              "[StatisticSavingManager] Timer trigger.");
        };
        auto seen = triggers();
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (triggers() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Checked before the file is: if the timer had not run again, an unchanged file would
        // prove nothing.
        ASSERT_GE(triggers(), seen + 2);
        EXPECT_EQ(FileLines(manager->statistic_file()).size(), 2u);

        // A later interval takes only what was counted in it.
        logic::StatisticManager::IncreaseCount(24);
        lines = wait_lines(3);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(Keys(lines)[2], "msgsend_KELTOsend");
        EXPECT_EQ(ValueOf(lines[2]), "1");
        EXPECT_EQ(switch_reads_.load(), 1);
    }
}

TEST_F(StatisticSavingManagerTest, StartLogsAndArmsTheTimer) {
    LogCapture log;
    auto saving = MakeSaving(false, std::chrono::hours(1), std::chrono::hours(1));
    saving->Start();
    DrainLogic();
    auto texts = log.Texts();
    // The second search begins at this entry, so "Start timer." counts only when it was logged
    // after "Start.".
    auto start = std::find(texts.begin(), texts.end(), "[StatisticSavingManager] Start.");
    ASSERT_NE(start, texts.end());
    EXPECT_NE(std::find(start, texts.end(), "[StatisticSavingManager] Start timer."), texts.end());
}

}  // namespace
}  // namespace taliq::test
