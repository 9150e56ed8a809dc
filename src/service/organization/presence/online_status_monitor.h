#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/organization/orgsync/presence_components.h"

namespace taliq::base {
class Thread;
}
namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct CgiResponsePackage;
}

namespace taliq::logic {

struct OnlineStatusMonitorOptions {
    std::chrono::steady_clock::duration report_period = std::chrono::seconds(300);
    // The period while the environment selects the test hosts.
    std::chrono::steady_clock::duration test_domain_report_period = std::chrono::seconds(30);
    // Empty: IsTestDomainEnabled(), read once by the constructor (switching
    // the cgi hosts later does not change the period).
    std::optional<bool> test_domain;
};

// Tells Taliq ("tq_report_online") which KELTO accounts are online, one period
// after Start and then one period after each answer or skipped report. Every
// report asks a fresh SDK root object for the accounts in the state "Online";
// nothing is kept between reports.
//
// Threads: everything (the timer, the SDK calls, the cgi answer) runs on the
// LogicThread; Start and Stop may be called from any thread and only post.
// The SDK calls wait for the KELTO server within the SDK's call time-out.
class LoopTimer;

class OnlineStatusMonitor : public OnlineStatusMonitorInterface,
                            public std::enable_shared_from_this<OnlineStatusMonitor> {
public:
    // Takes the thread manager's LogicThread.
    explicit OnlineStatusMonitor(std::shared_ptr<network::CgiSession> cgi_session,
                                 OnlineStatusMonitorOptions options = {});
    ~OnlineStatusMonitor();

    OnlineStatusMonitor(const OnlineStatusMonitor&) = delete;
    OnlineStatusMonitor& operator=(const OnlineStatusMonitor&) = delete;

    void Start() override;
    // Cancels the timer; a report under way ends without arming it again.
    void Stop() override;

    std::chrono::steady_clock::duration report_period() const { return period_; }
    // Reports ended (skipped, or answered), counted after the next one was
    // armed. For tests and diagnostics.
    std::uint32_t passes() const { return passes_.load(); }

private:
    void ScheduleReport();
    void OnTimer(bool aborted);
    void ReportOnlineUsers();
    void OnReportResponse(const std::shared_ptr<network::Response>& response,
                          const std::shared_ptr<protocol::CgiResponsePackage>& package);
    void EndPass();

    const std::shared_ptr<network::CgiSession> cgi_session_;
    const std::chrono::steady_clock::duration period_;
    const std::shared_ptr<base::Thread> logic_thread_;
    // LogicThread only.
    std::unique_ptr<LoopTimer> timer_;
    bool stopped_ = false;

    std::atomic<std::uint32_t> passes_{0};
};

// The accounts of the SDK's answer in the form Taliq knows them: split at ';',
// empty pieces dropped, every ',' made ';', UTF-8.
std::vector<std::string> OnlineAccountsForReport(const std::u16string& sdk_text);

}  // namespace taliq::logic
