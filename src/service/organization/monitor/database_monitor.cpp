/*
 * Holds the department and user lists in memory and refreshes them from the database file. Start,
 * a change reported by the watcher and the check timer all lead to Reload, which compares counts
 * and versions with the last ones kept, replaces the lists and then calls the listeners.
 * Initialize must come before Start or Stop, since the posted steps use the thread and the watcher
 * it sets.
 */
#include "service/organization/monitor/database_monitor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "service/organization/monitor/database_file_watcher.h"

namespace taliq::logic {

struct DatabaseMonitor::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

DatabaseMonitor::DatabaseMonitor(DatabaseMonitorOptions options) : options_(std::move(options)) {}

// Defaulted here and not in the header, because deleting the unique_ptr<Timer> needs the complete
// Timer type.
DatabaseMonitor::~DatabaseMonitor() = default;

bool DatabaseMonitor::Initialize() {
    thread_ = options_.thread ? options_.thread : base::ThreadManager::Instance()->logic_thread;
    storage::DatabaseReader reader(options_.reader);
    watcher_ = std::make_shared<DatabaseFileWatcher>(reader.GetDatabaseFilePath(), thread_);
    // shared_from_this needs the monitor to be owned by a shared_ptr already; on a stack object it
    // throws std::bad_weak_ptr.
    const std::weak_ptr<DatabaseMonitor> weak = shared_from_this();
    // The watcher lives as long as the monitor; a strong pointer back would
    // keep both for ever.
    watcher_->SetChangeHandler([weak] {
        if (auto self = weak.lock()) {
            self->OnDatabaseFileChanged();
        }
    });
    watcher_->SetErrorHandler([weak] {
        if (auto self = weak.lock()) {
            self->OnWatchError();
        }
    });
    return true;
}

void DatabaseMonitor::Start() {
    auto self = shared_from_this();
    // The captured pointer keeps the monitor alive until the posted step has run.
    thread_->Post([self] { self->OnStart(); });
}

void DatabaseMonitor::Stop() {
    auto self = shared_from_this();
    thread_->Post([self] { self->OnStop(); });
}

void DatabaseMonitor::AddListener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    listeners_.push_back(std::move(listener));
}

KeltoUserList DatabaseMonitor::GetAccounts() const {
    std::lock_guard lock(user_mutex_);
    return users_;
}

KeltoDepartmentList DatabaseMonitor::GetDepartments() const {
    std::lock_guard lock(department_mutex_);
    return departments_;
}

void DatabaseMonitor::OnStart() {
    base::LogRecord() << "[DatabaseMonitor] Start.";
    Reload();
    watcher_->Start();
    StartCheckTimer();
}

void DatabaseMonitor::OnStop() {
    base::LogRecord() << "[DatabaseMonitor] Stop.";
    watcher_->Stop();
    // Null when no check was ever armed. A wait still pending completes with operation_aborted,
    // and OnCheckTimer then does not arm the next one.
    if (timer_) {
        timer_->timer.cancel();
    }
}

void DatabaseMonitor::Reload() {
    storage::DatabaseReader reader(options_.reader);
    std::int32_t department_version = 0;
    std::int32_t user_version = 0;
    // On failure the lists and versions of the last good reload stay in place and no listener is
    // called, but the attempt still counts in reloads_.
    if (!reader.GetDataVersions(department_version, user_version)) {
        base::LogRecord() << "[DatabaseMonitor] Load versions failed.";
        reloads_.fetch_add(1);
        return;
    }
    // Count and version are compared together: with 10 users at version 7, removing one gives {9,
    // 7} and editing one may give {10, 8}; both differ from {10, 7}.
    const ListState departments{reader.departments().size(), department_version};
    const ListState users{reader.users().size(), user_version};
    // The first read always counts: an organisation whose versions are all 0
    // is still one the listeners must get.
    const bool changed = !loaded_once_ || departments != department_state_ || users != user_state_;
    if (changed) {
        loaded_once_ = true;
        department_state_ = departments;
        user_state_ = users;
        // Lists before versions: whoever sees a new version finds its lists.
        {
            std::lock_guard lock(department_mutex_);
            departments_ = reader.departments();
        }
        {
            std::lock_guard lock(user_mutex_);
            users_ = reader.users();
        }
        department_version_.store(department_version);
        user_version_.store(user_version);
    }
    reloads_.fetch_add(1);
    if (changed) {
        NotifyListeners();
    }
}

void DatabaseMonitor::NotifyListeners() {
    std::vector<std::function<void()>> listeners;
    {
        // The listeners run on a copy, after the lock is released, so a listener may itself call
        // AddListener without blocking on this mutex. One added that way is first called at the
        // next notification.
        std::lock_guard lock(listener_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

void DatabaseMonitor::StartCheckTimer() {
    if (!timer_) {
        auto io = thread_->GetIoService();
        // Without an io service no check is armed; reloads then come from the file watcher alone.
        if (!io) {
            return;
        }
        timer_ = std::make_unique<Timer>(*io);
    }
    // Counted from now, after the reload: with a period of 120 s and a reload of 5 s, checks begin
    // 125 s apart.
    timer_->timer.expires_after(options_.check_period);
    auto self = shared_from_this();
    timer_->timer.async_wait([self](const boost::system::error_code& error) {
        self->OnCheckTimer(error == boost::asio::error::operation_aborted);
    });
}

void DatabaseMonitor::OnCheckTimer(bool cancelled) {
    base::LogRecord() << "[DatabaseMonitor] Check timer triggered.";
    // Cancelled waits are counted too, so a stop during a pending wait also raises this number.
    timer_checks_.fetch_add(1);
    if (cancelled) {
        return;
    }
    Reload();
    StartCheckTimer();
}

void DatabaseMonitor::OnDatabaseFileChanged() {
    base::LogRecord() << "[DatabaseMonitor] Database file is changed.";
    Reload();
}

void DatabaseMonitor::OnWatchError() {
    base::LogRecord() << "[DatabaseMonitor] Watch database file error.";
}

}  // namespace taliq::logic
