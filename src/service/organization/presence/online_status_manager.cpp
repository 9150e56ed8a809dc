/*
 * Joins the activated-account monitor and the KELTO presence session, so that an activated account
 * found offline is changed to mobile online. Initialize must run first, because the other methods
 * use the session and monitor it sets. A monitor report hops to the UIThread and walks the whole
 * activated set, while a presence event looks at its own account alone; both paths end in
 * ChangeUserOnlineStatus.
 */
#include "service/organization/presence/online_status_manager.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread_manager.h"
#include "service/message/conversion/message_conversion.h"
#include "service/organization/presence/activated_account_monitor.h"

namespace taliq::logic {

OnlineStatusManager::OnlineStatusManager(KeltoStatusSessionOptions session_options)
    : session_options_(session_options),
      ui_thread_(base::ThreadManager::Instance()->ui_thread) {}

OnlineStatusManager::~OnlineStatusManager() = default;

bool OnlineStatusManager::Initialize(
    const std::shared_ptr<ActivatedAccountMonitorInterface>& monitor) {
    session_ = std::make_shared<KeltoStatusSession>(session_options_);
    // The listeners live in objects this manager owns: a strong hold would
    // keep all of them (and the cgi session) alive for good.
    std::weak_ptr<OnlineStatusManager> weak = shared_from_this();
    session_->AddListener([weak](const std::u16string& account, bool offline) {
        if (auto self = weak.lock()) {
            self->OnUserStatusChanged(account, offline);
        }
    });
    monitor_ = monitor;
    monitor_->AddListener([weak] {
        if (auto self = weak.lock()) {
            self->OnActivatedAccountsReported();
        }
    });
    return true;
}

void OnlineStatusManager::Start() {
    // Session first: its start is posted to the UIThread before this call lets the monitor report
    // accounts that need querying.
    session_->Start();
    monitor_->Start();
}

void OnlineStatusManager::Stop() {
    monitor_->Stop();
    session_->Stop();
}

void OnlineStatusManager::OnActivatedAccountsReported() {
    if (!ui_thread_) {
        return;
    }
    // The posted task holds a strong reference, so the manager lives until the UIThread has run
    // it.
    auto self = shared_from_this();
    ui_thread_->Post([self] { self->OnActivatedAccountsChanged(); });
}

void OnlineStatusManager::OnActivatedAccountsChanged() {
    for (const std::string& account : monitor_->GetActivatedAccounts()) {
        // The monitor's "a;b" has to become "a,b" before KELTO is asked about it.
        const std::u16string kelto_account = base::Utf8ToWide(ReplaceSemicolonWithComma(account));
        // A failed query counts as not offline: the account is left alone.
        if (!session_->QueryUserOnlineStatus(kelto_account)) {
            continue;
        }
        base::LogRecord()
            << "[OnlineStatusManager] Change offline activated account to mobile online. Account: "
            << base::ServerTextForLog(account) << ".";
        session_->ChangeUserOnlineStatus(kelto_account);
    }
    // Counted after the loop, so whoever sees the new count knows that this report's queries and
    // changes have been made.
    reports_handled_.fetch_add(1);
}

void OnlineStatusManager::OnUserStatusChanged(const std::u16string& account, bool offline) {
    if (!offline) {
        return;
    }
    const std::string taliq_account = base::WideToUtf8(ReplaceCommaWithSemicolon(account));
    if (!monitor_->IsActivated(taliq_account)) {
        return;
    }
    base::LogRecord()
        << "[OnlineStatusManager] Activated account offline, change it to mobile online. Account: "
        << base::ServerTextForLog(taliq_account) << ".";
    // As KELTO wrote it: the monitor's lower case may not be KELTO's account.
    session_->ChangeUserOnlineStatus(account);
}

}  // namespace taliq::logic
