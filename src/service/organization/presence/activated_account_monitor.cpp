#include "service/organization/presence/activated_account_monitor.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "service/organization/presence/loop_timer.h"

namespace taliq::logic {

ActivatedAccountMonitor::ActivatedAccountMonitor(std::shared_ptr<network::CgiSession> cgi_session,
                                                 ActivatedAccountMonitorOptions options)
    : cgi_session_(std::move(cgi_session)),
      options_(options),
      logic_thread_(base::ThreadManager::Instance()->logic_thread),
      timer_(LoopTimer::On(logic_thread_)) {}

ActivatedAccountMonitor::~ActivatedAccountMonitor() = default;

void ActivatedAccountMonitor::Start() {
    base::LogRecord() << "[ActivatedAccountMonitor] Start.";
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    timer_->Post([self] {
        self->stopped_ = false;
        self->ScheduleQuery(self->options_.first_query_delay);
    });
}

void ActivatedAccountMonitor::Stop() {
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    timer_->Post([self] {
        self->stopped_ = true;
        self->timer_->Cancel();
    });
}

void ActivatedAccountMonitor::ScheduleQuery(std::chrono::steady_clock::duration delay) {
    if (stopped_) {
        return;
    }
    scheduled_delay_.store(delay.count());
    // A new wait cancels one still pending; its completion is ignored.
    auto self = shared_from_this();
    timer_->Wait(delay, [self](bool aborted) { self->OnTimer(aborted); });
}

void ActivatedAccountMonitor::OnTimer(bool aborted) {
    if (aborted || stopped_) {
        return;
    }
    base::LogRecord() << "[ActivatedAccountMonitor] Begin querying activated users.";
    auto self = shared_from_this();
    cgi_session_->QueryActivatedUser(
        [self](const std::shared_ptr<network::Response>& response,
               const std::shared_ptr<protocol::QueryActivatedUserResponsePackage>& package) {
            self->OnQueryResponse(response, package);
        });
}

void ActivatedAccountMonitor::OnQueryResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::QueryActivatedUserResponsePackage>& package) {
    if (network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[ActivatedAccountMonitor] Query activated user succeeded. Count: "
                          << package->keltoids.size() << ".";
        UpdateAccounts(package->keltoids);
    } else {
        base::LogRecord() << "[ActivatedAccountMonitor] Query activated user failed. Error: "
                          << base::ServerTextForLog(network::FormatCgiResult(response, package))
                          << ".";
    }
    ScheduleQuery(options_.query_period);
    answers_.fetch_add(1);
}

void ActivatedAccountMonitor::UpdateAccounts(const std::vector<std::string>& ids) {
    std::lock_guard<std::recursive_mutex> lock(account_mutex_);
    const std::size_t before = accounts_.size();
    for (const std::string& id : ids) {
        accounts_.insert(base::ToLower(id));
    }
    if (accounts_.size() > before) {
        NotifyListeners();
    }
}

void ActivatedAccountMonitor::NotifyListeners() {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

std::vector<std::string> ActivatedAccountMonitor::GetActivatedAccounts() const {
    std::lock_guard<std::recursive_mutex> lock(account_mutex_);
    return {accounts_.begin(), accounts_.end()};
}

bool ActivatedAccountMonitor::IsActivated(const std::string& account) const {
    const std::string lower = base::ToLower(account);
    std::lock_guard<std::recursive_mutex> lock(account_mutex_);
    return accounts_.count(lower) != 0;
}

void ActivatedAccountMonitor::AddListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace taliq::logic
