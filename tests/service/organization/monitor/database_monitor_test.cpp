#include "service/organization/monitor/database_monitor.h"

#include <future>
#include <thread>

#include "common/base/thread/asio_thread.h"
#include "service/organization/monitor/database_file_watcher.h"
#include "service/organization/installation_fixture.h"
#include "support/wait.h"

namespace taliq::logic {
namespace {

using namespace std::chrono_literals;

class DatabaseMonitorTest : public test::InstallationFixture {
protected:
    ~DatabaseMonitorTest() override {
        if (monitor_) {
            monitor_->Stop();
            Barrier();
        }
        thread_->Stop();
        thread_->Join();
        thread_->Release();
    }

    void SetUp() override { thread_->Start(); }

    // Makes and initialises the monitor; a listener counts the calls and
    // keeps what the getters gave during the last one.
    void MakeMonitor(std::chrono::steady_clock::duration period = 1h) {
        DatabaseMonitorOptions options;
        options.check_period = period;
        options.reader = ReaderOptions();
        options.thread = thread_;
        monitor_ = std::make_shared<DatabaseMonitor>(options);
        ASSERT_TRUE(monitor_->Initialize());
        monitor_->AddListener([this] {
            seen_accounts_ = monitor_->GetAccounts().size();
            seen_user_version_ = monitor_->GetUserVersion();
            ++calls_;
        });
    }

    void StartAndSettle() {
        const auto reloads = monitor_->reloads();
        monitor_->Start();
        ASSERT_TRUE(WaitFor([&] { return monitor_->reloads() > reloads; }));
        Barrier();
    }

    // Every task posted before it has run on the logic thread.
    void Barrier() {
        std::promise<void> done;
        auto future = done.get_future();
        thread_->Post([&done] { done.set_value(); });
        ASSERT_EQ(future.wait_for(test::kWaitLimit), std::future_status::ready);
    }

    static bool WaitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // The watcher compares whole seconds: a file written in the second the
    // watch began would look unchanged, so the file starts out old.
    void AgeDatabaseFile() {
        std::filesystem::last_write_time(kelto_.DatabaseFile(),
                                         std::filesystem::file_time_type::clock::now() - 1h);
    }

    // Writes that must fall into one second start early in one.
    static void AtStartOfSecond() {
        ASSERT_TRUE(WaitFor([] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return now - std::chrono::floor<std::chrono::seconds>(now) < 300ms;
        }));
    }

    // Until the watcher has checked the file as it is now; its change, if
    // any, has then been handled.
    void WaitUntilWatcherSawTheFile() {
        ASSERT_TRUE(WaitFor([&] {
            return monitor_->watcher()->last_write_time() ==
                   DatabaseFileWatcher::ReadLastWriteTime(kelto_.DatabaseFile()).value_or(-2);
        }));
        Barrier();
    }

    std::shared_ptr<base::AsioThread> thread_ = std::make_shared<base::AsioThread>("LogicThread");
    std::shared_ptr<DatabaseMonitor> monitor_;
    std::atomic<int> calls_{0};
    std::atomic<std::size_t> seen_accounts_{0};
    std::atomic<std::int32_t> seen_user_version_{0};
};

TEST_F(DatabaseMonitorTest, TheFirstReloadInstallsTheListsEvenWhenEveryVersionIsZero) {
    kelto_.SetRowVersionTriggers(false);
    kelto_.AddDepartment({1, 0, "A"});
    kelto_.AddUser(User(2, "b"));
    kelto_.AddUser(User(1, "a"));
    MakeMonitor();
    StartAndSettle();
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(seen_accounts_, 2u);
    const auto accounts = monitor_->GetAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]->id, 1);
    EXPECT_EQ(monitor_->GetDepartments().size(), 1u);
    EXPECT_EQ(monitor_->GetDepartmentVersion(), 0);
    EXPECT_EQ(monitor_->GetUserVersion(), 0);
}

TEST_F(DatabaseMonitorTest, OneWriteReloadsOnceAndNotifiesOnce) {
    kelto_.AddUser(User(1, "a"));
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    ASSERT_EQ(calls_, 1);
    AtStartOfSecond();
    kelto_.AddUser(User(2, "b"));
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(monitor_->reloads(), 2u);
    EXPECT_EQ(calls_, 2);
    // The listener already saw the new lists and versions.
    EXPECT_EQ(seen_accounts_, 2u);
    EXPECT_EQ(seen_user_version_, 2);
}

TEST_F(DatabaseMonitorTest, TwoWritesWithinOneSecondReloadOnce) {
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    AtStartOfSecond();
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    kelto_.AddUser(User(1, "a"));
    kelto_.AddUser(User(2, "b"));
    ASSERT_EQ(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), second)
        << "the machine took a second for two small writes";
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(monitor_->reloads(), 2u);
    EXPECT_EQ(calls_, 2);
}

TEST_F(DatabaseMonitorTest, AWriteToAnotherFileOfTheFolderReloadsNothing) {
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    const auto notifications = monitor_->watcher()->notifications();
    test::WriteFile(kelto_.DatabaseFile().parent_path() / "kelto.log", "written");
    ASSERT_TRUE(WaitFor([&] { return monitor_->watcher()->notifications() > notifications; }));
    Barrier();
    EXPECT_EQ(monitor_->reloads(), 1u);
    EXPECT_EQ(calls_, 1);
}

TEST_F(DatabaseMonitorTest, ADeletedUserIsAChangeThoughTheHighestVersionStays) {
    kelto_.AddUser(User(1, "a"));
    kelto_.AddUser(User(2, "b"));
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    ASSERT_EQ(monitor_->GetUserVersion(), 2);
    kelto_.RemoveUser(1);
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(calls_, 2);
    EXPECT_EQ(monitor_->GetAccounts().size(), 1u);
    EXPECT_EQ(monitor_->GetUserVersion(), 2);
}

TEST_F(DatabaseMonitorTest, ADatabaseReplacedByRenameIsAWrite) {
    kelto_.AddUser(User(1, "a"));
    std::filesystem::copy_file(kelto_.DatabaseFile(), dir_ / "one-user.db");
    kelto_.AddUser(User(2, "b"));
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    ASSERT_EQ(monitor_->GetAccounts().size(), 2u);
    std::filesystem::rename(dir_ / "one-user.db", kelto_.DatabaseFile());
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(calls_, 2);
    EXPECT_EQ(monitor_->GetAccounts().size(), 1u);
}

TEST_F(DatabaseMonitorTest, ChangesBesideTheVersionsAndCountsCallNoListener) {
    kelto_.SetRowVersionTriggers(false);
    auto user = User(1, "a");
    user.row_version = 5;
    kelto_.AddUser(user);
    AgeDatabaseFile();
    MakeMonitor();
    StartAndSettle();
    user.name = "renamed";
    kelto_.ChangeUser(user);
    WaitUntilWatcherSawTheFile();
    EXPECT_GE(monitor_->reloads(), 2u);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(monitor_->GetAccounts()[0]->name, u"Name a");
}

TEST_F(DatabaseMonitorTest, AFailedReloadKeepsTheListsItHad) {
    std::vector<peer::kelto::PeerUser> users;
    for (std::int32_t id = 1; id <= 3000; ++id) {
        users.push_back(User(id, "user" + std::to_string(id)));
    }
    kelto_.AddUsers(users);
    AgeDatabaseFile();
    test::LogCapture log;
    MakeMonitor();
    StartAndSettle();
    ASSERT_EQ(monitor_->GetAccounts().size(), 3000u);
    ASSERT_TRUE(kelto_.CorruptTable("SYS_User"));
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(monitor_->GetAccounts().size(), 3000u);
    EXPECT_EQ(monitor_->GetUserVersion(), 3000);
    monitor_->Stop();
    Barrier();
    EXPECT_GE(CountLines(log.Texts(), "[DatabaseMonitor] Load versions failed."), 1u);
}

TEST_F(DatabaseMonitorTest, WithoutADatabasePathTheTimerStillReloadsAndEachStartLogsTheWatch) {
    // The configuration cannot be read while the monitor initialises.
    const auto config = kelto_.ConfigFile();
    std::filesystem::rename(config, dir_ / "held.xml");
    test::LogCapture log;
    MakeMonitor(50ms);
    std::filesystem::rename(dir_ / "held.xml", config);
    EXPECT_EQ(monitor_->watcher()->path(), "");
    StartAndSettle();
    ASSERT_EQ(calls_, 1);
    kelto_.AddUser(User(1, "a"));
    ASSERT_TRUE(WaitFor([&] { return calls_ == 2; }));
    EXPECT_GE(monitor_->timer_checks(), 1u);
    monitor_->Stop();
    Barrier();
    monitor_->Start();
    Barrier();
    monitor_->Stop();
    Barrier();
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines,
                         "[DatabaseFileWatcher] Create watch handle failed. Error: 2, Path: "
                         "\"\"."),
              2u);
    EXPECT_EQ(CountLines(lines, "[DatabaseMonitor] Watch database file error."), 2u);
    EXPECT_EQ(CountLines(lines, "[DatabaseMonitor] Start."), 2u);
}

TEST_F(DatabaseMonitorTest, StopLogsTheCancelledTimerWithoutAReloadAndStartsAgain) {
    AgeDatabaseFile();
    test::LogCapture log;
    MakeMonitor();
    StartAndSettle();
    monitor_->Stop();
    ASSERT_TRUE(WaitFor([&] { return monitor_->timer_checks() == 1; }));
    Barrier();
    EXPECT_EQ(monitor_->reloads(), 1u);
    // Started again: the same lists (no listener call), and the watch works.
    StartAndSettle();
    EXPECT_EQ(calls_, 1);
    AtStartOfSecond();
    kelto_.AddUser(User(1, "a"));
    WaitUntilWatcherSawTheFile();
    EXPECT_EQ(calls_, 2);
    monitor_->Stop();
    ASSERT_TRUE(WaitFor([&] { return monitor_->timer_checks() == 2; }));
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[DatabaseMonitor] Check timer triggered."), 2u);
    EXPECT_EQ(CountLines(lines, "[DatabaseMonitor] Stop."), 2u);
    EXPECT_EQ(CountLines(lines, "[DatabaseMonitor] Database file is changed."), 1u);
}

}  // namespace
}  // namespace taliq::logic
