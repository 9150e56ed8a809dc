#include "service/organization/presence/activated_account_monitor.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"

namespace taliq::logic {

// Keeps the loop alive as long as the timer that is bound to it.
struct ActivatedAccountMonitor::Timer {
    explicit Timer(std::shared_ptr<base::IoService> io) : io(std::move(io)), timer(*this->io) {}
    std::shared_ptr<base::IoService> io;
    boost::asio::steady_timer timer;
};

ActivatedAccountMonitor::ActivatedAccountMonitor(std::shared_ptr<network::CgiSession> cgi_session,
                                                 ActivatedAccountMonitorOptions options)
    : cgi_session_(std::move(cgi_session)),
      options_(options),
      logic_thread_(base::ThreadManager::Instance()->logic_thread) {
    if (auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr) {
        timer_ = std::make_unique<Timer>(std::move(io));
    }
}

ActivatedAccountMonitor::~ActivatedAccountMonitor() = default;

void ActivatedAccountMonitor::Start() {
    base::LogRecord() << "[ActivatedAccountMonitor] Start.";
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    boost::asio::post(*timer_->io, [self] {
        self->stopped_ = false;
        self->ScheduleQuery(self->options_.first_query_delay);
    });
}

void ActivatedAccountMonitor::Stop() {
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    boost::asio::post(*timer_->io, [self] {
        self->stopped_ = true;
        self->timer_->timer.cancel();
    });
}

void ActivatedAccountMonitor::ScheduleQuery(std::chrono::steady_clock::duration delay) {
    if (stopped_) {
        return;
    }
    scheduled_delay_.store(delay.count());
    // A new expiry cancels a wait still pending; its completion is ignored.
    timer_->timer.expires_after(delay);
    auto self = shared_from_this();
    timer_->timer.async_wait(
        [self](const boost::system::error_code& error) { self->OnTimer(error); });
}

void ActivatedAccountMonitor::OnTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || stopped_) {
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
    const bool transferred = response && response->curl_code == 0 && response->http_status == 200;
    if (transferred && package && package->error_code == 0) {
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
