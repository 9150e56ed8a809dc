#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/managers/bridge_managers.h"
#include "service/organization/database/database_reader.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class DatabaseFileWatcher;

struct DatabaseMonitorOptions {
    // From the end of one check to the next.
    std::chrono::steady_clock::duration check_period = std::chrono::seconds(120);
    storage::DatabaseReaderOptions reader;
    // Null: the LogicThread of the thread manager, taken at Initialize.
    std::shared_ptr<base::Thread> thread;
};

// The service's current picture of the KELTO organisation: the department and
// user lists and their versions (each list's highest row version). Reloads at
// Start, when the database file is written (DatabaseFileWatcher) and on the
// check timer, `check_period` after the previous check ended; calls the
// listeners after a reload that changed a list.
//
// Initialize runs on the main thread; Start and Stop post to the LogicThread,
// where reloads, the timer, the watcher and the listener calls run, one at a
// time. The getters may be called from any thread: lists are replaced whole
// under their locks and the records in them are never changed.
class DatabaseMonitor : public DatabaseMonitorInterface,
                        public std::enable_shared_from_this<DatabaseMonitor> {
public:
    explicit DatabaseMonitor(DatabaseMonitorOptions options = {});
    ~DatabaseMonitor() override;

    DatabaseMonitor(const DatabaseMonitor&) = delete;
    DatabaseMonitor& operator=(const DatabaseMonitor&) = delete;

    // Finds the database file for the watcher; true also when it cannot (the
    // timer still reloads).
    bool Initialize() override;
    void Start() override;
    void Stop() override;
    void AddListener(std::function<void()> listener) override;
    KeltoUserList GetAccounts() const override;
    KeltoDepartmentList GetDepartments() const override;
    std::int32_t GetDepartmentVersion() const override { return department_version_.load(); }
    std::int32_t GetUserVersion() const override { return user_version_.load(); }

    // For tests and diagnostics: reloads finished (whatever they found) and
    // check-timer completions. Any thread.
    std::uint64_t reloads() const { return reloads_.load(); }
    std::uint64_t timer_checks() const { return timer_checks_.load(); }
    // Null before Initialize.
    std::shared_ptr<DatabaseFileWatcher> watcher() const { return watcher_; }

private:
    struct Timer;
    // What tells one organisation from another: a deleted user lowers the
    // count even when the highest version stays.
    struct ListState {
        std::size_t count = 0;
        std::int32_t version = 0;
        bool operator==(const ListState&) const = default;
    };

    void OnStart();
    void OnStop();
    void Reload();
    void NotifyListeners();
    void StartCheckTimer();
    void OnCheckTimer(bool cancelled);
    void OnDatabaseFileChanged();
    void OnWatchError();

    DatabaseMonitorOptions options_;
    std::atomic<std::int32_t> department_version_{0};
    KeltoDepartmentList departments_;
    mutable std::mutex department_mutex_;
    std::atomic<std::int32_t> user_version_{0};
    KeltoUserList users_;
    mutable std::mutex user_mutex_;
    std::vector<std::function<void()>> listeners_;
    std::mutex listener_mutex_;
    std::shared_ptr<base::Thread> thread_;
    std::shared_ptr<DatabaseFileWatcher> watcher_;
    // LogicThread only.
    std::unique_ptr<Timer> timer_;
    bool loaded_once_ = false;
    ListState department_state_;
    ListState user_state_;
    std::atomic<std::uint64_t> reloads_{0};
    std::atomic<std::uint64_t> timer_checks_{0};
};

}  // namespace taliq::logic
