// Login, the session-key refresh, the service, the monitors and the sync.
#include <chrono>
#include <fstream>
#include <thread>

#include "common/base/config/static_config.h"
#include "common/base/ipc/interprocess_message.h"
#include "common/base/log/log.h"
#include "common/base/system/version.h"
#include "plugin/config/config_manager.h"
#include "plugin/database/wizard_lookups.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/main_window_log.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/service/plugin_service.h"
#include "plugin/ui/timer.h"
#include "service/util/secret_text.h"

namespace taliq::ui {
namespace {

using logic::MaskSecret;

// Checks the package first: a reply that could not be turned into a package is a failure whatever
// the response says.
bool Succeeded(const std::shared_ptr<network::Response>& response,
               const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    return package && network::CgiSucceeded(response, package);
}

// Null entries are skipped rather than counted. Error codes 0, 5, null and 7 give 2.
std::uint32_t CountFailedUsers(
    const std::vector<std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage::UserItem>>& list) {
    std::uint32_t failed = 0;
    for (const auto& item : list) {
        if (item && item->errcode != 0) ++failed;
    }
    return failed;
}

}  // namespace

// Uses stored credentials when all three are present and otherwise asks the server for new ones.
// The flag taken here stays set until OnLoginFinish, StartMonitors or the unsupported-version
// branch clears it, so each path out has to reach one of them.
void CAuthorizationWindow::LoginSession() {
    if (is_logining_.exchange(true)) {
        return;
    }
    const auto vid = config_->GetVid();
    const auto session_key = config_->GetSessionKey();
    const auto refresh_token = config_->GetRefreshToken();
    // One missing value is enough for a full login. HandleOpenCropFinishedNotification relies on
    // this by storing 0 and empty strings.
    if (vid == 0 || session_key.empty() || refresh_token.empty()) {
        WindowLog() << "[LoginSession] Begin logining. ClientKey: " << MaskSecret(client_key_);
        auto weak = Weak();
        // The answer comes later, when the window may be gone, hence the weak pointer and the
        // exists() check.
        cgi_session_->Login(client_key_, [weak](const auto& response, const auto& package) {
            if (auto window = weak.lock(); window && window->exists()) window->OnLoginFinish(response, package);
        });
        return;
    }
    WindowLog() << "[LoginSession] No need to login. " << "Vid: " << vid << ", " << "SessionKey: "
                << MaskSecret(session_key) << ", " << "RefreshToken: " << MaskSecret(refresh_token);
    if (services_.statistic_vid) services_.statistic_vid(vid);
    if (IsKeltoServerVersionSupported()) {
        // Also clears is_logining_, which is why this branch has no reset of its own while the
        // other one does.
        StartMonitors();
        if (!IsPluginServiceRunning()) {
            StartTaliqService();
        }
        DoQuerySyncOrganizationResult();
    } else {
        is_logining_ = false;
        StartAutoCheckKeltoServerVersion();
    }
}

void CAuthorizationWindow::OnLoginFinish(const std::shared_ptr<network::Response>& response,
                                         const std::shared_ptr<protocol::LoginResponsePackage>& package) {
    // Cleared before the result is looked at, so the retry button works after a failed login.
    is_logining_ = false;
    WindowLog() << "***[OnLoginFinish]***";
    if (!Succeeded(response, package)) {
        WindowLog() << "[LoginSession] Refresh session key failed. Error: "
                    << network::FormatCgiResult(response, package) << ".";
        // The page type depends on the network state noted earlier: 8 for a network error, 1 for
        // other failures.
        ShowConnectErrorPage(is_network_error_ ? 8 : 1);
        return;
    }
    // Both places need the new values: LoginSession and InnerRelogin read the config, while the
    // session uses its own copy for requests.
    config_->SetLoginCredentials(package->vid, package->skey, package->refresh_token);
    cgi_session_->SetVidAndSessionKey(package->vid, package->skey);
    if (services_.statistic_vid) services_.statistic_vid(package->vid);
    // The credentials are already stored at this point, so once OnVersionRecheck finds a supported
    // version, LoginSession can continue without asking the server again.
    if (!IsKeltoServerVersionSupported()) {
        StartAutoCheckKeltoServerVersion();
        return;
    }
    if (IsPluginServiceRunning()) {
        DoQuerySyncOrganizationResult();
        // Set when a registration has finished. A service that was running through it is told once
        // to reinitialize, after the new credentials have been stored.
        if (reinitialize_after_login_) {
            reinitialize_after_login_ = false;
            NotifyServiceRestart();
        }
    } else {
        StartTaliqService();
    }
    StartMonitors();
    ShowMainPage();
    if (storage::RcaDatabaseReader(storage::KeltoServerLocation{KeltoInstallDir(), {}}).HasRcaCorps()) {
        Statistic(12);
    }
}

// Shares is_logining_ with LoginSession, so a key refresh and a login never overlap; whichever
// comes second returns without doing anything.
void CAuthorizationWindow::InnerRelogin() {
    WindowLog() << "[InnerRelogin] Enter InnerRelogin, m_is_logining " << (is_logining_ ? 1 : 0);
    if (is_logining_.exchange(true)) {
        return;
    }
    auto weak = Weak();
    cgi_session_->RefreshSessionKey(config_->GetRefreshToken(), [weak](const auto& response, const auto& package) {
        if (auto window = weak.lock(); window && window->exists()) {
            window->OnRefershSessionKeyFinished(response, package);
        }
    });
}

void CAuthorizationWindow::OnRefershSessionKeyFinished(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::RefreshSessionKeyResponsePackage>& package) {
    WindowLog() << "***[OnRefershSessionKeyFinished]***";
    // Runs on success and failure alike, because it also clears is_logining_. Without it a failed
    // refresh would block later logins.
    StartMonitors();
    if (Succeeded(response, package)) {
        WindowLog() << "[LoginSession] Refresh session key succeeded. SessionKey: " << MaskSecret(package->skey)
                    << ".";
        // A refresh replaces the session key alone; vid and refresh token stay as they were.
        config_->SetSessionKey(package->skey);
        cgi_session_->SetSessionKey(package->skey);
        if (!IsPluginServiceRunning()) {
            StartTaliqService();
        }
        DoQuerySyncOrganizationResult();
        return;
    }
    // With no response the value is -1, which matches none of the codes below. Those are libcurl's
    // results for an unresolved host, a failed connection, a timeout and a failed TLS handshake,
    // and they lead to the network error page.
    const int curl = response ? response->curl_code : -1;
    if (curl == 6 || curl == 7 || curl == 28 || curl == 35) {
        WindowLog() << "80、443、8080 三个端口中某个端口被占用";
        ShowConnectErrorPage(8);
        return;
    }
    WindowLog() << "[LoginSession] Refresh session key failed, will retry. "
                << network::FormatCgiResult(response, package);
    // Without a package there is no server verdict, so the stored binding state is left as it is.
    if (!package) {
        return;
    }
    // Reset for each server error and set again just by the -2805 case.
    config_->SetHasUpgradedToTaliq(false);
    int type = 0;
    switch (package->error_code) {
        case -2805:
            config_->SetHasUpgradedToTaliq(true);
            StopAllTimers();
            ShowManagerTaliqLayout();
            WindowLog() << "服务器通知：插件停用了";
            // Leaves before the common teardown, so the upload counters and the service's config
            // file are not touched in this case.
            return;
        case -2601:
            config_->SetHasBindOthers(true);
            type = 4;
            break;
        case -2602:
        // Handled like -2602: the binding is marked as dissolved and page type 3 is shown.
        case 2000002:
            config_->SetCropDissolved(true);
            type = 3;
            break;
        default:
            // Other errors return with the timers from StartMonitors still running and the service
            // untouched.
            return;
    }
    // Timers stop first, so that none of them acts on the window while the counters are cleared
    // and the service is taken down.
    StopAllTimers();
    config_->SetUploadUsersTotal(0);
    config_->SetUploadUsersProcessedCount(0);
    config_->SetUploadUsersProcessedFailedCount(0);
    StopServiceAndForgetIt();
    ShowConnectErrorPage(type);
}

// The service reads "Config.cfg" while it runs; removing the file before it
// has stopped would let it write the keys back or run on without them.
void CAuthorizationWindow::StopServiceAndForgetIt() {
    StopPluginService();
    // The steady clock keeps the wait independent of changes to the system time. With a wait of
    // one second the loop polls about 50 times, 20 ms apart.
    const auto deadline = std::chrono::steady_clock::now() + options_.service_stop_wait;
    // Not merely "no longer running": a service that is stopping still runs.
    while (!IsPluginServiceStopped()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            WindowLog() << "[StopPluginService] The service did not stop in time; Config.cfg removed all the same.";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    config_->DeleteServiceConfig();
}

// The start is recorded in the config only if it succeeded. A failure is logged and not returned,
// so callers carry on either way.
void CAuthorizationWindow::StartTaliqService() {
    WindowLog() << "[StartTaliqService]";
    if (StartPluginService()) {
        config_->SetStartTaliqService();
        WindowLog() << "StartPluginService OK ";
    } else {
        WindowLog() << "StartPluginService failed ";
    }
}

// May be called repeatedly, as after each login or key refresh: every timer has a guard and is set
// up once. Clearing is_logining_ is part of its job, and callers depend on that.
void CAuthorizationWindow::StartMonitors() {
    is_logining_ = false;
    if (!service_timer_started_.exchange(true)) {
        SetTimer(kServiceWatchTimer, options_.service_watch);
    }
    if (!server_timer_started_) {
        server_timer_started_ = true;
        SetTimer(kServerWatchTimer, options_.server_watch);
    }
    // The timer pointer doubles as the guard. The first check runs at once, so the flag it sets
    // does not wait for a whole period.
    if (!file_server_timer_) {
        CheckMultiFileServer();
        auto period = options_.file_server_check;
        // Zero or a negative period in the options means that the interval from the static config
        // applies.
        if (period.count() <= 0) {
            period = std::chrono::seconds(base::GetCheckFileServerIntervalSeconds());
        }
        file_server_timer_ = std::make_unique<zaf::Timer>(period);
        auto weak = Weak();
        file_server_timer_->SetCallback([weak](zaf::Timer&) {
            if (auto window = weak.lock(); window && window->exists()) window->CheckMultiFileServer();
        });
        file_server_timer_->Start();
    }
    if (services_.statistic_vid) services_.statistic_vid(config_->GetVid());
    // The vid above is reported on each call, this statistic once per window.
    if (!monitor_statistic_sent_) {
        monitor_statistic_sent_ = true;
        Statistic(1);
    }
}

// Joins the lines without their breaks and looks for the exact attribute text, so a value of "0"
// or spaces around the equals sign do not match. A missing file leaves the text empty and the flag
// false.
void CAuthorizationWindow::CheckMultiFileServer() {
    std::string text;
    {
        std::ifstream in(KeltoInstallDir() / "Config" / "Ferrylist.xml");
        std::string line;
        while (text.size() < (1 << 20) && std::getline(in, line)) text += line;
    }
    is_multi_file_server_ = text.find("bMultiFileSvr=\"1\"") != std::string::npos;
    ShowMainPage();
}

// Looks for one of three years anywhere in the first line of the version file: "2013.1" is
// supported, "2010.3" is not.
bool CAuthorizationWindow::IsKeltoServerVersionSupported() {
    const auto path = KeltoInstallDir() / "keltover.sys";
    std::ifstream in(path);
    if (!in) {
        WindowLog() << "Open kelto version file failed. Path: \"" << path.string() << "\".";
        // A file that cannot be opened counts as supported, so its absence does not hold up the
        // login.
        return true;
    }
    std::string line;
    std::getline(in, line);
    if (line.find("2012") != std::string::npos || line.find("2013") != std::string::npos ||
        line.find("2015") != std::string::npos) {
        return true;
    }
    WindowLog() << "Unsupported kelto server version: " << line << ".";
    return false;
}

// A function supplied in services_ takes precedence over the lookup in the real process list.
bool CAuthorizationWindow::IsProcessRunning(const std::string& exe_name) {
    if (services_.is_process_running) {
        return services_.is_process_running(exe_name);
    }
    return FindProcessIdByName(exe_name) != 0;
}

// The server counts as running only while both processes are there.
bool CAuthorizationWindow::IsKeltoServerRunning() {
    return IsProcessRunning("rivgate.exe") && IsProcessRunning("tolvane.exe");
}

// Used when the version check fails during login. OnVersionRecheck ends the repetition once a
// supported version is found.
void CAuthorizationWindow::StartAutoCheckKeltoServerVersion() {
    WindowLog() << "[StartAutoCheckKeltoServerVersion]";
    SetTimer(kVersionRecheckTimer, options_.version_recheck);
    Statistic(5);
}

void CAuthorizationWindow::StopAutoCheckKeltoServerVersion() {
    WindowLog() << "[StopAutoCheckKeltoServerVersion]";
    KillTimer(kVersionRecheckTimer);
}

void CAuthorizationWindow::OnVersionRecheck() {
    if (IsKeltoServerVersionSupported()) {
        // Stopped before LoginSession, which checks the version again and may start this same
        // timer; stopping it afterwards would cancel the new one.
        StopAutoCheckKeltoServerVersion();
        LoginSession();
        ShowMainPage();
    } else {
        ShowConnectErrorPage(10);
    }
}

// Moves the window from the registration page to a fresh login under the new binding. The old
// marks, credentials and counters have to be reset before LoginSession runs at the end.
void CAuthorizationWindow::HandleOpenCropFinishedNotification() {
    WindowLog() << "[HandleOpenCropFinishedNotification] ";
    // Repeated reports of the same registration stop here. The bind button clears the flag when
    // the user starts over.
    if (open_crop_handled_) {
        return;
    }
    open_crop_handled_ = true;
    reinitialize_after_login_ = true;
    config_->SetHasBindOthers(false);
    config_->SetCropDissolved(false);
    if (registration_view_) registration_view_->SetVisible(false);
    config_->SetCropBound();
    config_->SetHasUpgradedToTaliq(false);
    // Empty credentials send LoginSession down the full login path; otherwise it would go on with
    // those of the previous binding.
    config_->SetLoginCredentials(0, "", "");
    config_->SetUploadUsersProcessedCount(0);
    config_->SetUploadUsersTotal(0);
    config_->SetUploadUsersProcessedFailedCount(0);
    // A leftover true from the earlier sync would make DoQuerySyncOrganizationResult return
    // without starting the monitor.
    sync_querying_ = false;
    virtual_processed_count_ = virtual_total_ = virtual_failed_count_ = 0;
    ShowMainPage();
    LoginSession();
}

// A zero code means that the service has finished, and the details are then queried from the
// server. For other codes the stored counters decide which page is shown.
void CAuthorizationWindow::ReceiveSyncOrganizationFinishResult(std::int32_t error_code) {
    WindowLog() << " [ReceiveSyncOrganizationFinishResult] ProcessListener return error_code: " << error_code;
    if (error_code == 0) {
        sync_finished_reported_ = true;
        config_->SetSyncOrganizationFinish();
        virtual_processed_count_ = 0;
        if (!IsPluginServiceRunning()) {
            StartTaliqService();
        }
        DoQuerySyncOrganizationResult();
        return;
    }
    const auto total = config_->GetUploadUsersTotal();
    // 120 of 120 users processed leads to the main page with error kind 3, while 80 of 120 leads
    // to the error page. Zero of zero is also an error, hence the test for a positive total.
    if (total == config_->GetUploadUsersProcessedCount() && total > 0) {
        sync_error_kind_ = 3;
        ShowMainPage();
        return;
    }
    WindowLog() << " [ReceiveSyncOrganizationFinishResult] ShowConnectErrorPage(aeSyncOrganizationFailed) ";
    ResizeKeepingCentre(kMainSize);
    ShowConnectErrorPage(5);
}

// Does nothing while progress is being reported or when there is no monitor. The flag becomes true
// with the first progress report, not here.
void CAuthorizationWindow::DoQuerySyncOrganizationResult() {
    if (sync_querying_ || !sync_monitor_) {
        return;
    }
    WindowLog() << " [DoQuerySyncOrganizationResult] start QuerySyncOrganizationResult ";
    sync_monitor_->Start();
}

// Progress is kept in memory only. The counters in the config are written once a successful result
// arrives.
void CAuthorizationWindow::OnQuerySyncResultProgress(std::uint32_t total, std::uint32_t processed) {
    virtual_processed_count_ = processed;
    virtual_total_ = total;
    sync_querying_ = true;
    WindowLog() << "[OnQuerySyncResultProgress] m_virtual_processed_count " << processed << " m_virtual_total "
                << total << " m_virtual_failed_count " << virtual_failed_count_;
    ShowConnectStatusDescriptionBlock(app_status_ == kSyncing ? kConnecting : kConnected, 0);
}

// Flags are cleared and the monitor stopped before the result is handled, so that the handler can
// start another query.
void CAuthorizationWindow::OnQuerySyncResultFinished(
    const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package) {
    Statistic(21, 1.0);
    sync_init_page_shown_ = false;
    sync_querying_ = false;
    sync_monitor_->Stop();
    if (package) {
        virtual_processed_count_ = package->has_do_sum;
        virtual_total_ = package->total_sum;
        virtual_failed_count_ = CountFailedUsers(package->fail_list);
    }
    OnQuerySyncOrganizationResultFinish(package);
    // The flag was cleared at the top, so kConnecting is chosen just when the handler above has
    // set it again.
    ShowConnectStatusDescriptionBlock(sync_init_page_shown_ ? kConnecting : kConnected, 0);
    WindowLog() << "[OnQuerySyncResultFinished]m_virtual_processed_count  " << virtual_processed_count_
                << " m_virtual_total " << virtual_total_ << " m_virtual_failed_count " << virtual_failed_count_;
}

// Stores the counters and then picks the next step. With 120 of 120 processed the follow-up
// queries start; with 118 of 120 and 2 failed the report address is built instead.
void CAuthorizationWindow::OnQuerySyncOrganizationResultFinish(
    const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package) {
    if (package && package->error_code == 0) {
        sync_error_kind_ = 0;
        const auto failed = CountFailedUsers(package->fail_list);
        config_->SetUploadUsersProcessedFailedCount(static_cast<std::int32_t>(failed));
        config_->SetUploadUsersTotal(static_cast<std::int32_t>(package->total_sum));
        config_->SetUploadUsersProcessedCount(static_cast<std::int32_t>(package->has_do_sum));
        WindowLog() << "[OnQuerySyncOrganizationResultFinish] failed_cout:" << failed
                    << " total_count:" << package->total_sum << " processed_count " << package->has_do_sum;
        if (package->total_sum == 0 || package->total_sum != package->has_do_sum) {
            WindowLog() << "vid: " << config_->GetVid() << " skey: " << MaskSecret(config_->GetSessionKey())
                        << " refreshToken: " << MaskSecret(config_->GetRefreshToken());
        }
        const auto total = config_->GetUploadUsersTotal();
        // The positive total matters: an empty result of 0 of 0 would otherwise pass as complete.
        if (total == config_->GetUploadUsersProcessedCount() && total > 0) {
            WindowLog() << "[OnQuerySyncOrganizationResultFinish]  StopAutoQuerySyncCropResultTimer() ";
            DoQueryInviteQrCodeUrl();
            DoQueryActiveTaliqUserCount();
            DoQueryConflictPlugins();
            DoQueryInviteFlag();
            DoAutoCheckUpgrade();
        } else if (failed > 0) {
            WindowLog() << "[OnQuerySyncOrganizationResultFinish]  failed_count: " << failed;
            contacts_report_url_ = BuildContactsReportUrl(config_->GetVid(), config_->GetSessionKey());
        }
    }
    // Runs for a null or failed package too; the config counters then keep their earlier values.
    ShowMainPage();
}

void CAuthorizationWindow::OnQuerySyncResultError(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package) {
    (void)response;
    // Code -2 is answered with a key refresh below, so it is not counted as a sync failure.
    if (!package || package->error_code != -2) {
        Statistic(22, 1.0);
    }
    WindowLog() << "vid: " << config_->GetVid() << " skey: " << MaskSecret(config_->GetSessionKey())
                << " refreshToken: " << MaskSecret(config_->GetRefreshToken());
    sync_init_page_shown_ = false;
    sync_querying_ = false;
    // The general kind, which some of the cases below replace with a more specific one.
    sync_error_kind_ = 2;
    sync_monitor_->Stop();
    if (!package) {
        ShowConnectErrorPage(5);
        return;
    }
    WindowLog() << "[OnQuerySyncResultError]  response_package->error_message: " << package->error_message;
    virtual_failed_count_ = CountFailedUsers(package->fail_list);
    switch (package->error_code) {
        case -2:
            // A successful refresh calls DoQuerySyncOrganizationResult again. That works because
            // the querying flag was cleared and the monitor stopped above.
            InnerRelogin();
            WindowLog() << "[OnQuerySyncResultError]  InnerRelogin() ";
            break;
        case -2804:
            sync_error_kind_ = 3;
            // After this error the invite address and the activated count are no longer polled.
            StopTimer(kInviteUrlTimer, "[StopAutoQueryInviteQrCodeUrlTimer]");
            StopTimer(kActivatedCountTimer, "[StopAutoQueryActiveTaliqUserCountTimer]");
            ShowConnectErrorPage(5);
            WindowLog() << "[OnQueryInviteQrCodeUrlFinish]  同步组织架构失败: ";
            break;
        case -2807:
            WindowLog() << "[OnQuerySyncResultError]  ceSyncOrgFetalError ";
            sync_error_kind_ = 3;
            ShowActivedUsersDetailPage();
            break;
        case -2811:
            WindowLog() << "[OnQuerySyncResultError] ceDeleteTooManyMembers";
            sync_error_kind_ = 6;
            // The warning appears only when the window is not in the connecting state; otherwise
            // the page stays as it is.
            if (connect_status_ != kConnecting) ShowWarningBlock(5);
            break;
        case -2809:
            sync_error_kind_ = 1;
            WindowLog() << "[OnQuerySyncResultError]  ceSyncOrgDeleteAdminFailed ";
            if (connect_status_ != kConnecting) {
                // Stored before the warning block is shown, so the name is in place by then.
                undeletable_admin_name_ = package->SuperAdminName;
                ShowWarningBlock(5);
            } else {
                WindowLog() << "[OnQuerySyncResultError]  server error, should never come here !!! ";
                ShowConnectErrorPage(5);
            }
            break;
        default:
            ShowConnectErrorPage(5);
            break;
    }
}

// Asks the server to end the sync. Nothing changes locally until OnUpgradeToTaliqFinish sees a
// success.
void CAuthorizationWindow::UpdateToTaliqHandler() {
    WindowLog() << "[UpdateToTaliqHandler] 终止同步";
    auto weak = Weak();
    cgi_session_->StopKelto([weak](const auto& response, const auto& package) {
        if (auto window = weak.lock(); window && window->exists()) window->OnUpgradeToTaliqFinish(response, package);
    });
}

void CAuthorizationWindow::OnUpgradeToTaliqFinish(const std::shared_ptr<network::Response>& response,
                                                  const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    WindowLog() << "***[OnUpgradeToTaliqFinish]***";
    if (Succeeded(response, package)) {
        config_->SetHasUpgradedToTaliq(true);
        // Sent before StopPluginService, while the service can still receive it.
        SendToService(base::InterprocessMessageType::UpgradeToTaliq, 0);
        StopAllTimers();
        StopPluginService();
        ShowManagerTaliqLayout();
        WindowLog() << "[OnUpgradeToTaliqFinish] 服务器通知：升级Taliq成功";
        return;
    }
    // Code -2810 has its own text. A missing package falls to the general server error, since the
    // pointer is tested first.
    const std::string message = package && package->error_code == -2810 ? "企业已经解散，无法终止同步."
                                                                         : "服务器错误，无法终止同步，请稍后再试.";
    WindowLog() << "[OnUpgradeToTaliqFinish] 服务器错误，无法终止同步";
    ShowBox(message, MessageBoxWindow::kIconError);
}

}  // namespace taliq::ui
