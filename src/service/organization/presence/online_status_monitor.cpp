/*
 * Sends Taliq the accounts KELTO shows online, in a cycle that renews itself. An expired wait
 * leads to ReportOnlineUsers, and EndPass arms the next wait once the pass was skipped or its
 * answer has come, so a slow answer delays the next report. Posted tasks, waits and the answer
 * callback hold a shared reference, so the monitor must be owned by a shared_ptr and a running
 * cycle keeps it alive.
 */
#include "service/organization/presence/online_status_monitor.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/organization/presence/loop_timer.h"

namespace taliq::logic {

std::vector<std::string> OnlineAccountsForReport(const std::u16string& sdk_text) {
    std::vector<std::string> accounts;
    std::size_t begin = 0;
    // With "a;" the last turn has begin equal to the size and finds an empty piece, which is
    // dropped. "a,b;;c" has the pieces "a,b", "" and "c" and yields "a;b" and "c".
    while (begin <= sdk_text.size()) {
        std::size_t end = sdk_text.find(u';', begin);
        if (end == std::u16string::npos) {
            end = sdk_text.size();
        }
        if (end > begin) {
            accounts.push_back(
                base::WideToUtf8(ReplaceCommaWithSemicolon(sdk_text.substr(begin, end - begin))));
        }
        begin = end + 1;
    }
    return accounts;
}

// An explicit test_domain wins over the environment even when it is false, which then selects
// report_period. timer_ is built from logic_thread_, so that member must stay declared before it.
OnlineStatusMonitor::OnlineStatusMonitor(std::shared_ptr<network::CgiSession> cgi_session,
                                         OnlineStatusMonitorOptions options)
    : cgi_session_(std::move(cgi_session)),
      period_(options.test_domain.value_or(base::IsTestDomainEnabled())
                  ? options.test_domain_report_period
                  : options.report_period),
      logic_thread_(base::ThreadManager::Instance()->logic_thread),
      timer_(LoopTimer::On(logic_thread_)) {}

OnlineStatusMonitor::~OnlineStatusMonitor() = default;

void OnlineStatusMonitor::Start() {
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    // stopped_ changes on the LogicThread alone, so it needs no lock, and a Stop followed by a
    // Start takes effect in that order.
    timer_->Post([self] {
        self->stopped_ = false;
        self->ScheduleReport();
    });
}

void OnlineStatusMonitor::Stop() {
    if (!timer_) {
        return;
    }
    auto self = shared_from_this();
    timer_->Post([self] {
        // The flag covers what Cancel cannot reach: an expired wait whose handler is already
        // queued, and a report awaiting its answer, whose EndPass then arms nothing.
        self->stopped_ = true;
        self->timer_->Cancel();
    });
}

void OnlineStatusMonitor::ScheduleReport() {
    if (stopped_) {
        return;
    }
    // A new wait cancels one still pending; its completion is ignored.
    auto self = shared_from_this();
    timer_->Wait(period_, [self](bool aborted) { self->OnTimer(aborted); });
}

void OnlineStatusMonitor::OnTimer(bool aborted) {
    // An aborted wait was stopped or replaced by a newer one; reporting here as well would run a
    // second cycle beside it.
    if (aborted || stopped_) {
        return;
    }
    ReportOnlineUsers();
}

void OnlineStatusMonitor::EndPass() {
    ScheduleReport();
    passes_.fetch_add(1);
}

void OnlineStatusMonitor::ReportOnlineUsers() {
    // Logs its own failure and gives an empty object.
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    if (!root) {
        EndPass();
        return;
    }
    std::u16string online;
    try {
        online = root.QueryUsersByState(u"Online");
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[OnlineStatusMonitor] Get online users failed. Error: "
                          << FormatHResult(error.code()) << ".";
        online.clear();
    }
    // Reached with an empty text after a failed query too, so a failure is not reported as nobody
    // being online.
    if (online.empty()) {
        EndPass();
        return;
    }
    const std::vector<std::string> accounts = OnlineAccountsForReport(online);
    base::LogRecord() << "[OnlineStatusMonitor] Report online users. Count: " << accounts.size()
                      << ".";
    auto self = shared_from_this();
    // Sent also when every piece was empty: Taliq then shows nobody online.
    cgi_session_->ReportOnline(
        accounts, [self](const std::shared_ptr<network::Response>& response,
                         const std::shared_ptr<protocol::CgiResponsePackage>& package) {
            self->OnReportResponse(response, package);
        });
}

void OnlineStatusMonitor::OnReportResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[OnlineStatusMonitor] Report online users failed. Error: "
                          << base::ServerTextForLog(network::FormatCgiResult(response, package))
                          << ".";
    }
    // A failed report is not resent; the next one waits the full period and queries KELTO afresh.
    EndPass();
}

}  // namespace taliq::logic
