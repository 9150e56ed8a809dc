// The window's timers and the periodic queries with their retries. A query
// kind has at most one request outstanding; its retry timer is stopped when
// it fires and armed again from the answer.
#include "common/base/config/static_config.h"
#include "common/base/system/version.h"
#include "plugin/check_update/check_update_window.h"
#include "plugin/config/config_manager.h"
#include "plugin/database/wizard_lookups.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/main_window_log.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/service/plugin_service.h"

namespace taliq::ui {
namespace {

// The null check comes first, so after true a caller may use the package directly. False covers a
// missing package as well as a failed answer.
bool QuerySucceeded(const std::shared_ptr<network::Response>& response,
               const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    return package && network::CgiSucceeded(response, package);
}

// Error code -2 is the one that callers answer with InnerRelogin. A missing package returns false
// and so counts as an ordinary failure.
bool Expired(const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    return package && package->error_code == -2;
}

// Keys into in_flight_. BeginQuery and EndQuery of one query must use the same key, or that kind
// stays blocked.
constexpr const char* kInviteUrlQuery = "invite_url";
constexpr const char* kActivatedCountQuery = "activated_count";
constexpr const char* kConflictQuery = "conflict_list";
constexpr const char* kInviteAllQuery = "invite_all";
constexpr const char* kInviteFlagQuery = "invite_flag";
constexpr const char* kUpdateQuery = "update";

}  // namespace

// Uses find rather than operator[], which would insert an entry and could not be used in a const
// method. A kind not asked yet counts as 0.
int CAuthorizationWindow::in_flight(const std::string& query) const {
    auto it = in_flight_.find(query);
    return it == in_flight_.end() ? 0 : it->second;
}

// True reserves the kind, and the caller must then call EndQuery when the answer comes, whether it
// succeeded or failed. Without that, later calls for the same kind return false.
bool CAuthorizationWindow::BeginQuery(const std::string& query) {
    if (in_flight(query) > 0) {
        WindowLog() << "[BeginQuery] " << query << " is still outstanding; not asked again.";
        return false;
    }
    in_flight_[query] = 1;
    return true;
}

void CAuthorizationWindow::EndQuery(const std::string& query) { in_flight_[query] = 0; }

void CAuthorizationWindow::StartTimer(std::uint32_t id, const char* log_name) {
    WindowLog() << log_name;
    std::chrono::milliseconds period{0};
    switch (id) {
        case kInviteUrlTimer: period = options_.invite_url_retry; break;
        case kActivatedCountTimer: period = options_.activated_count; break;
        case kConflictListTimer: period = options_.conflict_list; break;
        case kConflictCheckTimer: period = options_.conflict_check; break;
        case kInviteAllTimer: period = options_.invite_all_retry; break;
        case kInviteFlagTimer: period = options_.invite_flag; break;
        case kUpdateCheckTimer: period = options_.update_check; break;
        // Ids without a period here, such as kTipsTimer, are logged but not started.
        default: return;
    }
    SetTimer(id, period);
}

void CAuthorizationWindow::StopTimer(std::uint32_t id, const char* log_name) {
    WindowLog() << log_name;
    KillTimer(id);
}

void CAuthorizationWindow::StopAllTimers() {
    for (std::uint32_t id : {kServiceWatchTimer, kTipsTimer, kInviteUrlTimer, kActivatedCountTimer,
                             kConflictListTimer, kConflictCheckTimer, kInviteAllTimer, kInviteFlagTimer,
                             kVersionRecheckTimer, kUpdateCheckTimer}) {
        KillTimer(id);
    }
}

void CAuthorizationWindow::OnTimer(std::uint32_t id) {
    switch (id) {
        case kServiceWatchTimer:
            OnServiceWatch();
            break;
        case kServerWatchTimer:
            OnServerWatch();
            break;
        case kTipsTimer:
            KillTimer(kTipsTimer);
            ShowControl("tips_layout", false);
            break;
        case kInviteUrlTimer:
            // Killed before asking, so the timer cannot fire again while the request is open; the
            // answer decides whether to arm it. The other query timers below follow the same
            // pattern.
            KillTimer(id);
            DoQueryInviteQrCodeUrl();
            break;
        case kActivatedCountTimer:
            KillTimer(id);
            DoQueryActiveTaliqUserCount();
            break;
        case kConflictListTimer:
            KillTimer(id);
            DoQueryConflictPlugins();
            break;
        // Not killed, unlike the query timers: the check sends no request, so no answer would arm
        // it again.
        case kConflictCheckTimer:
            CheckConflictPlugins();
            break;
        case kInviteAllTimer:
            KillTimer(id);
            DoInviteAllMembers();
            break;
        case kInviteFlagTimer:
            KillTimer(id);
            DoQueryInviteFlag();
            break;
        case kVersionRecheckTimer:
            OnVersionRecheck();
            break;
        case kUpdateCheckTimer:
            KillTimer(id);
            DoAutoCheckUpgrade();
            break;
        default:
            break;
    }
}

void CAuthorizationWindow::OnServiceWatch() {
    if (!IsPluginServiceRunning()) {
        ShowConnectErrorPage(2);
    } else if (error_type_ == 2) {
        // Only the error this watch raised is taken down. Another type on screen, for example 8
        // for a network conflict, stays until its own source clears it.
        ShowMainPage();
    }
}

void CAuthorizationWindow::OnServerWatch() {
    if (!IsKeltoServerRunning()) {
        // Type 9 has priority 0, so it does not displace an error such as type 2. It is raised
        // again on each tick and can appear once the other error is gone.
        ShowConnectErrorPage(9);
    } else if (error_type_ == 9) {
        ShowMainPage();
    }
}

void CAuthorizationWindow::DoQueryInviteQrCodeUrl() {
    if (!BeginQuery(kInviteUrlQuery)) return;
    WindowLog() << " [DoQueryInviteQrCodeUrl] start QueryInviteQrCodeUrl ";
    // The request may outlive the window, so the callback holds a weak reference. The lock fails
    // when the object is gone, and exists() catches an object still held after its window has
    // closed. The other window queries here do the same.
    auto weak = Weak();
    cgi_session_->QueryInviteQrCodeUrl([weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        // Released before the result is examined, so a query started from one of the branches
        // below is not refused as outstanding.
        window->EndQuery(kInviteUrlQuery);
        WindowLog() << "*** [OnQueryInviteQrCodeUrlFinish] ***";
        if (QuerySucceeded(response, package)) {
            window->invite_url_ = package->invite_url;
            window->qr_code_url_ = package->qrcode_url;
            window->qr_code_url1_ = package->qrcode_url1;
            if (Control* link = window->Find("crop_link_button")) link->SetEnabled(true);
            // A timer may still be armed if this query was started by something other than the
            // timer.
            window->KillTimer(kInviteUrlTimer);
            WindowLog() << "[OnQueryInviteQrCodeUrlFinish] StopAutoQueryInviteQrCodeUrlTimer:  qr_code_url "
                        << package->qrcode_url << " invite_url " << package->invite_url;
            WindowLog() << "[OnQueryInviteQrCodeUrlFinish] StopAutoQueryInviteQrCodeUrlTimer:  qr_code_url_196 "
                        << package->qrcode_url1;
        } else if (Expired(package)) {
            WindowLog() << "[OnQueryInviteQrCodeUrlFinish]  InnerRelogin ";
            window->InnerRelogin();
        } else {
            window->StartTimer(kInviteUrlTimer, "[OnQueryInviteQrCodeUrlFinish]  StartAutoQueryInviteQrCodeUrlTimer ");
        }
    });
}

// Repeats after success as well as failure, since the count changes over time. Only the -2 answer
// stops the timer, and the main page is refreshed in all three cases.
void CAuthorizationWindow::DoQueryActiveTaliqUserCount() {
    if (!BeginQuery(kActivatedCountQuery)) return;
    WindowLog() << " [DoQueryActiveTaliqUserCount] start QueryActivatedUserCount ";
    auto weak = Weak();
    cgi_session_->QueryActivatedUser([weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        window->EndQuery(kActivatedCountQuery);
        WindowLog() << "*** [OnQueryActiveTaliqUserCountFinish] ***";
        if (QuerySucceeded(response, package)) {
            window->config_->SetActiveTaliqUserCount(static_cast<std::int32_t>(package->num));
            window->StartTimer(kActivatedCountTimer, "[StartAutoQueryActiveTaliqUserCountTimer]");
            WindowLog() << "[OnQueryActiveTaliqUserCountFinish] actived_cout:" << package->num;
        } else if (Expired(package)) {
            window->StopTimer(kActivatedCountTimer, "[StopAutoQueryActiveTaliqUserCountTimer]");
            window->InnerRelogin();
            WindowLog() << "[OnQueryActiveTaliqUserCountFinish]  StopAutoQueryActiveTaliqUserCountTimer() InnerRelogin() ";
        } else {
            window->StartTimer(kActivatedCountTimer, "[StartAutoQueryActiveTaliqUserCountTimer]");
            WindowLog() << "[OnQueryActiveTaliqUserCountFinish]  StartAutoQueryActiveTaliqUserCountTimer() ";
        }
        window->ShowMainPage();
    });
}

// A failed answer keeps the previous list, and a check timer already running goes on working with
// it. The list itself is asked for again after success and failure alike.
void CAuthorizationWindow::DoQueryConflictPlugins() {
    if (!BeginQuery(kConflictQuery)) return;
    WindowLog() << " [DoQueryInviteQrCodeUrl] start QueryInviteQrCodeUrl ";
    auto weak = Weak();
    cgi_session_->QueryConflictPlugins([weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        window->EndQuery(kConflictQuery);
        if (QuerySucceeded(response, package)) {
            window->conflict_items_ = package->list;
            // Checked at once against the fresh list, then regularly.
            window->CheckConflictPlugins();
            window->StartTimer(kConflictCheckTimer, "[StartConflictCheckTimer]");
        }
        window->StartTimer(kConflictListTimer, "[StartAutoQueryConflictPluginsTimer]");
    });
}

// Matches the last received list against the running processes and updates the error page, the
// report address and the statistic. It works on local data only, so it can run more often than the
// list is fetched.
void CAuthorizationWindow::CheckConflictPlugins() {
    // Worked out anew each time, so a plug-in that has been closed stops blocking at the next
    // check.
    conflict_blocking_ = false;
    std::uint32_t mask = 0;
    std::uint32_t max_level = 0;
    for (const auto& item : conflict_items_) {
        if (item && !item->exe_name.empty() && IsProcessRunning(item->exe_name)) {
            // Each id takes one of 32 bits, and the remainder keeps the shift in range: id 3 gives
            // 8, and id 35 gives the same bit. A level 0 item sets its bit and so counts for the
            // statistic, but shows no page.
            mask |= 1u << (item->id % 32);
            max_level = std::max(max_level, item->level);
        }
    }
    if (max_level > 0) {
        // Set before the warning is drawn: in the connected state ShowWarningBlock leads to
        // ShowSyncFinishDetail, which picks its text by this value.
        sync_error_kind_ = 5;
        if (max_level == 1) {
            conflict_blocking_ = true;
            ShowConnectErrorPage(7);
        } else {
            ShowWarningBlock(7);
        }
        // GetReportUrl returns this address while sync_error_kind_ is 5.
        conflict_detail_url_ = BuildConflictDetailUrl(mask);
    }
    // Clears only the value this check sets; other kinds, such as 1 or 3, stay in place.
    if (mask == 0 && sync_error_kind_ == 5) {
        sync_error_kind_ = 0;
    }
    // Counts a conflict once however many checks see it. The flag is reset only when no listed
    // process runs, so closing and restarting a plug-in counts again if a check falls in between.
    if (mask == 0) {
        conflict_statistic_sent_ = false;
    } else if (!conflict_statistic_sent_) {
        conflict_statistic_sent_ = true;
        Statistic(13);
    }
    ShowMainPage();
}

void CAuthorizationWindow::DoInviteAllMembers() {
    if (!BeginQuery(kInviteAllQuery)) return;
    // Read from the config on each call, so a retry sends the setting as it is then and not as it
    // was at the first attempt.
    const bool flag = config_->NeedInviteAllMembers();
    WindowLog() << " [DoInviteAllMembers] start DoInviteAllMembers is_invite " << (flag ? 1 : 0);
    auto weak = Weak();
    cgi_session_->InviteAllMembers(flag, [weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        window->EndQuery(kInviteAllQuery);
        if (QuerySucceeded(response, package)) {
            // Success ends the retries; a timer may still be armed if the call did not come from
            // it.
            window->StopTimer(kInviteAllTimer, "[StopInviteAllMembersTimer]");
        } else {
            window->StartTimer(kInviteAllTimer, "[StartInviteAllMembersTimer]");
        }
    });
}

// Copies the server's flag into the config, where DoInviteAllMembers reads it, and into the
// checkbox. On failure both keep their old state, and the timer is armed in either case, even
// after InnerRelogin.
void CAuthorizationWindow::DoQueryInviteFlag() {
    if (!BeginQuery(kInviteFlagQuery)) return;
    WindowLog() << " [DoQueryInviteFlag]   ";
    auto weak = Weak();
    cgi_session_->QueryInviteFlag([weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        window->EndQuery(kInviteFlagQuery);
        if (QuerySucceeded(response, package)) {
            const bool flag = package->invite_flag != 0;
            window->config_->SetNeedInviteAllMembers(flag);
            if (Control* check = window->Find("auto_invite_all_members_checkbox")) {
                check->SetEnabled(true);
                check->SetChecked(flag);
            }
            WindowLog() << "[OnQueryInviteFlagFinish] invite_flag " << package->invite_flag;
        } else {
            WindowLog() << "[OnQueryInviteFlagFinish] Error: " << network::FormatCgiResult(response, package) << ".";
            if (Expired(package)) {
                WindowLog() << "[OnQueryInviteFlagFinish]  InnerRelogin ";
                window->InnerRelogin();
            }
        }
        window->StartTimer(kInviteFlagTimer, "[StartQueryInviteFlagTimer]");
    });
}

// Takes no BeginQuery slot, so a check by hand is not refused while the automatic one is
// outstanding. A new version opens the update window either way, but "already up to date" and
// errors are shown only for a manual check.
void CAuthorizationWindow::DoCheckUpgrade(bool is_manual) {
    WindowLog() << " [DoCheckUpgrade] IsManual: " << (is_manual ? 1 : 0) << ".";
    auto weak = Weak();
    cgi_session_->CheckUpdate(base::GetModuleVersion(), [weak, is_manual](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        if (QuerySucceeded(response, package)) {
            // An empty address means there is nothing newer to offer.
            if (!package->url.empty()) {
                CheckUpdateWindow::Show(package->new_version, package->new_features, package->url);
            } else if (is_manual) {
                window->ShowBox("当前版本已是最新版本", MessageBoxWindow::kIconNone);
            }
        } else if (is_manual) {
            window->ShowBox("网络连接错误，请检查网络设置", MessageBoxWindow::kIconError);
        }
    });
}

// The quiet counterpart of DoCheckUpgrade: a new version only sets red dots, with no window
// opened. The timer is armed again whatever the answer.
void CAuthorizationWindow::DoAutoCheckUpgrade() {
    if (!BeginQuery(kUpdateQuery)) return;
    WindowLog() << " [DoAutoCheckUpgrade] ";
    // Once a version has been found, that one is sent instead of the installed one. If 1.0 is
    // installed and 1.1 was found, the next request carries 1.1.
    std::string version = config_->GetAutoCheckVersion();
    if (version.empty()) version = base::GetModuleVersion();
    auto weak = Weak();
    cgi_session_->CheckUpdate(version, [weak](const auto& response, const auto& package) {
        auto window = weak.lock();
        if (!window || !window->exists()) return;
        window->EndQuery(kUpdateQuery);
        WindowLog() << "[OnAutoCheckUpdateFinish] ";
        if (QuerySucceeded(response, package)) {
            if (!package->url.empty()) {
                window->config_->SetShowMainMenuWithRedDot(true);
                window->config_->SetShowCheckUpdateMenuItemWithRedDot(true);
                window->config_->SetAutoCheckVersion(package->new_version);
                WindowLog() << "[OnAutoCheckUpdateFinish] found new version ";
            }
            // Read back from the config, so a dot set by an earlier check stays when this answer
            // brings no address.
            window->SetMenuButtonRedDot(window->config_->ShowMainMenuWithRedDot());
        }
        window->StartTimer(kUpdateCheckTimer, "[StartAutoCheckUpdateTimer]");
    });
}

void CAuthorizationWindow::DoNotifyAdminInviteToTaliq() {
    WindowLog() << " [DoNotifyAdminInviteToTaliq] ";
    // Captures nothing and only logs, so it needs no window check. A failure is not retried from
    // here.
    cgi_session_->NotifyAdminInvite([](const auto& response, const auto& package) {
        if (QuerySucceeded(response, package)) {
            WindowLog() << "[OnNotifyAdminInviteToTaliqFinish]  success!";
        } else {
            const bool transport_ok = response && response->curl_code == 0 && response->http_status == 200;
            WindowLog() << "[OnNotifyAdminInviteToTaliqFinish]  fail! net error:" << (transport_ok ? 1 : 0)
                        << " server error:" << (package ? package->error_code : -2);
        }
    });
}

// The report addresses carry the session key: they go only over https, so
// with the test hosts (plain http) the key is left out.
std::string CAuthorizationWindow::BuildContactsReportUrl(std::uint64_t vid, const std::string& session_key) const {
    const std::string base = cgi_session_->BuildCgiUrl("tq_get_contacts");
    // Drops the query string of the built address. Without a '?' find returns npos and substr
    // keeps the whole text.
    const std::string prefix = base.substr(0, base.find('?'));
    std::string url = prefix + "?vid=" + std::to_string(vid);
    if (prefix.rfind("https://", 0) == 0) {
        // Encoded because characters such as '&' or '+' in the key would otherwise change the
        // query.
        url += "&skey=" + QueryEncode(session_key);
    }
    return url + "&num=10&page=0";
}

std::string CAuthorizationWindow::BuildConflictDetailUrl(std::uint32_t mask) const {
    const std::string base = cgi_session_->BuildCgiUrl("tq_get_conflict_detail");
    // The bit mask travels as one decimal number: bits 1 and 3 give 10, hence "?idlist=10".
    return base.substr(0, base.find('?')) + "?idlist=" + std::to_string(mask);
}

// Sources are tried in order. The conflict page comes first because with kind 5 the report button
// stands next to the conflict text. Then comes a stored contacts address, and only without one is
// an address built from the current vid and session key.
std::string CAuthorizationWindow::GetReportUrl() {
    if (sync_error_kind_ == 5) return conflict_detail_url_;
    if (!contacts_report_url_.empty()) return contacts_report_url_;
    return BuildContactsReportUrl(config_->GetVid(), config_->GetSessionKey());
}

}  // namespace taliq::ui
