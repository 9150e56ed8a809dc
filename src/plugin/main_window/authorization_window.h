#pragma once

// The wizard's main window: it leads the administrator through binding the
// enterprise to Taliq (the registration page), then shows the state of the
// bridge (organisation sync in progress, finished, activated users, or a
// connection error), logs in, starts and watches the service and polls the
// Taliq servers. It owns the wizard's services for its whole life.
//
// Everything runs on the main thread: window messages, timers, notifications,
// network-monitor callbacks and cgi completions (the cgi session answers on
// the thread that asked). Interprocess messages arrive on the logic thread and
// are posted on to the main thread.
//
// The code is split by concern: pages (authorization_window.cpp), status
// blocks (status_blocks.cpp), the login/service/sync flow (login_flow.cpp),
// commands and interprocess messages (commands.cpp), timers and periodic
// queries (timers.cpp).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/network/cgi_session.h"
#include "plugin/main_window/registration_view.h"
#include "plugin/monitor/network_monitor.h"
#include "plugin/monitor/sync_progress_monitor.h"
#include "plugin/ui/window.h"
#include "service/organization/model/kelto_records.h"

namespace taliq {
class ConfigManager;
namespace base {
class InterprocessMessageSource;
struct InterprocessMessage;
}  // namespace base
}  // namespace taliq

namespace zaf {
class Timer;
}

namespace taliq::ui {

class CBarCodeWindow;

// Every period and outside address of the window, with the shipped defaults.
struct AuthorizationWindowOptions {
    std::chrono::milliseconds service_watch{5000};
    std::chrono::milliseconds server_watch{5000};
    std::chrono::milliseconds tips{3000};
    std::chrono::milliseconds invite_url_retry{5000};
    std::chrono::milliseconds activated_count{120000};
    std::chrono::milliseconds conflict_list{3600000};
    // How often the running processes are matched against the conflict list
    // (ours: often enough that a conflicting program started later shows
    // within a minute, rare enough to cost nothing).
    std::chrono::milliseconds conflict_check{60000};
    std::chrono::milliseconds invite_all_retry{5000};
    std::chrono::milliseconds invite_flag{60000};
    std::chrono::milliseconds version_recheck{5000};
    std::chrono::milliseconds update_check{86400000};
    // Zero: the static configuration's CheckFileServerIntervalSeconds.
    std::chrono::milliseconds file_server_check{0};
    // How long the service gets to stop before "Config.cfg" is removed (ours:
    // the service stops in well under a second; a hung one must not hold the
    // window for long).
    std::chrono::milliseconds service_stop_wait{5000};
    SyncProgressMonitorOptions sync_monitor;

    // Empty: the KELTO install folder from the registry.
    std::filesystem::path kelto_install_dir;
    // Empty: the installation's root (the uninstaller lies there).
    std::filesystem::path root_dir;
    // Empty: the statistics' own scheme (static configuration).
    std::string statistic_scheme;
    // The channel's base name (tests use their own).
    std::string channel_name;
    // The Taliq administration site (registration page), production and test.
    std::string admin_site = "https://admin.taliq.com/";
    std::string admin_site_test = "http://test.admin.taliq.com:8080/";
    std::string admin_login_url = "https://admin.taliq.com/taliq_admin/login";
    std::string help_url = "https://www.taliq.com/help/kelto";
    std::string kelto_download_url = "https://www.kelto.com/download/server2015";
};

// What the window uses of the world; empty members are made or taken from the
// installation at initialisation.
struct AuthorizationWindowServices {
    std::shared_ptr<ConfigManager> config;
    std::shared_ptr<network::CgiSession> cgi_session;
    std::shared_ptr<base::InterprocessMessageSource> channel;
    std::shared_ptr<network::NetworkMonitor> network_monitor;
    // Simple and complex usage statistics; nothing when empty.
    std::function<void(std::int32_t code, double value)> statistic;
    std::function<void(std::int32_t type, std::vector<std::string> texts)> complex_statistic;
    std::function<void(std::uint64_t vid)> statistic_vid;
    std::function<void()> stop_statistics;
    RegistrationViewFactory registration_view;
    // Whether a program of this exact (lower-case) name runs; empty: /proc.
    std::function<bool(const std::string& exe_name)> is_process_running;
    // The enterprise's name and number from the KELTO server; empty: none.
    std::function<std::string()> enterprise_name;
    std::function<std::string()> enterprise_number;
    // The administrators' report (client key, then the Base64 text), run on
    // the logic thread; empty: read from the KELTO database.
    std::function<std::string()> administrators_text;
};

// The administrators' report: each enabled administrator as
// "account","name",gender,"mobile","email","phone"; (texts as they stand).
std::string AdministratorsText(const std::vector<std::shared_ptr<const model::KeltoUser>>& administrators);

class CAuthorizationWindow : public Window, private network::INetworkEventAdviseSink {
public:
    static constexpr const char* kClassName = "CAuthorizationWindow";
    static constexpr const char* kLayout = "skin/main/main_window.xml";
    static constexpr const char* kTitle = "KELTO插件";
    static constexpr Size kMainSize{584, 386};
    static constexpr Size kRegistrationSize{380, 480};
    // Left and right text padding of a fitted label.
    static constexpr int kTextPadding = 2;
    // <root>/bin/Uninstall, run with the switch that skips its check for a
    // running wizard (this one closes just before).
    static constexpr const char* kUninstallerName = "Uninstall";
    static constexpr const char* kUninstallerSwitch = "/SkipCheck=yes";
    // Told before the registration page when the client key file could not
    // be written.
    static constexpr const char* kClientKeyNotSavedText =
        "客户端密钥无法保存到配置文件keltoclient.ini，插件服务将无法登录。请检查配置文件夹后重新运行本程序。";
    // The menu button's normal, hover and pressed pictures, without and with
    // the red dot that announces a new version.
    using MenuImages = std::array<const char*, 3>;
    static constexpr MenuImages kMenuImages{"skin/main/menu_button.png", "skin/main/menu_button_hover.png",
                                            "skin/main/menu_button_press.png"};
    static constexpr MenuImages kMenuImagesWithRedDot{"skin/main/menu_notification_normal.png",
                                                      "skin/main/menu_notification_hover.png",
                                                      "skin/main/menu_notification_pressed.png"};

    // Timer ids.
    static constexpr std::uint32_t kServiceWatchTimer = 123456;
    static constexpr std::uint32_t kServerWatchTimer = 100006;
    static constexpr std::uint32_t kTipsTimer = 123457;
    static constexpr std::uint32_t kInviteUrlTimer = 99999;
    static constexpr std::uint32_t kActivatedCountTimer = 100000;
    static constexpr std::uint32_t kConflictListTimer = 100001;
    static constexpr std::uint32_t kConflictCheckTimer = 100002;
    static constexpr std::uint32_t kInviteAllTimer = 100003;
    static constexpr std::uint32_t kInviteFlagTimer = 100004;
    static constexpr std::uint32_t kVersionRecheckTimer = 100005;
    static constexpr std::uint32_t kUpdateCheckTimer = 100007;

    // Page states.
    enum AppStatus { kNone = 0, kRegistration = 1, kSyncing = 2, kSyncFinished = 3, kActivatedUsers = 4 };
    // Status line.
    enum ConnectStatus { kConnecting = 0, kConnected = 1, kConnectError = 2 };

    CAuthorizationWindow(AuthorizationWindowServices services = {}, AuthorizationWindowOptions options = {});
    ~CAuthorizationWindow() override;

    // Read by tests and the start-up.
    int app_status() const { return app_status_; }
    int last_app_status() const { return last_app_status_; }
    int connect_status() const { return connect_status_; }
    int error_type() const { return error_type_; }
    int sync_error_kind() const { return sync_error_kind_; }
    bool services_made() const { return cgi_session_ != nullptr; }
    const std::string& target_url() const { return target_url_; }
    const std::string& contacts_report_url() const { return contacts_report_url_; }
    const std::string& conflict_detail_url() const { return conflict_detail_url_; }
    bool is_logining() const { return is_logining_; }
    const std::shared_ptr<network::CgiSession>& cgi_session() const { return cgi_session_; }
    const std::shared_ptr<SyncOrganizationProgressMonitor>& sync_monitor() const { return sync_monitor_; }
    RegistrationView* registration_view() const { return registration_view_.get(); }
    // Requests of each query kind that have not answered yet.
    int in_flight(const std::string& query) const;
    bool test_domain() const { return test_domain_; }

    // The priority of an error type; a higher number wins.
    static int GetConnectErrorPriority(int type);
    // Every byte as "%XX" (upper-case hex), letters and digits too.
    static std::string PercentEncode(const std::string& text);
    // `url` with the client key (as it stands or percent-encoded) masked.
    static std::string MaskClientKey(const std::string& url, const std::string& client_key);
    // Letters, digits and "-._~" as they stand, every other byte as "%XX".
    static std::string QueryEncode(const std::string& text);

    std::string BuildContactsReportUrl(std::uint64_t vid, const std::string& session_key) const;
    std::string BuildConflictDetailUrl(std::uint32_t mask) const;
    std::string GetReportUrl();

    // The handlers of the service's messages, on the main thread.
    void OnInterprocessMessage(const base::InterprocessMessage& message);

protected:
    void OnCreate() override;
    void OnNotify(const Notification& notification) override;
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                bool& handled) override;
    void OnTimer(std::uint32_t id) override;
    bool OnCloseRequest() override;
    void OnFinalMessage() override;

private:
    // Pages (authorization_window.cpp).
    void InitWindow();
    void InitializeServices();
    bool HasKeltoRosterDesk();
    std::filesystem::path KeltoInstallDir() const;
    void ShowMainPage();
    void ShowCreateCropPage();
    void ShowSyncOrganizationInitPage();
    void ShowSyncOrganizationFinishPage();
    void ShowActivedUsersDetailPage();
    void ShowPluginNotExistPage();
    void ShowManagerTaliqLayout();
    void ShowContentLayout(bool show_content);
    void SetAppStatus(int status);
    void ResizeKeepingCentre(Size size);
    void SetConnectingGifVisible(bool visible);
    void SetConnectedGifVisible(bool visible);
    void UpdateStatusPicture();
    void SetMenuButtonRedDot(bool red_dot);
    void FitControlWidthToText(Control* control);
    void OpenRegistrationBrowser();
    void DoBrowserLoadStartTask();
    void DoBrowserLoadEndTask();
    void DoBrowserLoadErrorTask();
    // The registration page's load-error block, as a lost connection shows it.
    void ShowRegistrationLoadError();
    void SetBrowserLoading(bool loading);
    void ReportAdministrators();
    void ShowControl(const char* name, bool visible);
    void SetStatusLabels(const char* shown);
    // The registration address with the client key masked, for log lines.
    std::string MaskedTargetUrl() const;

    // Status blocks (status_blocks.cpp).
    void ShowConnectErrorPage(int type);
    void ShowConnectStatusLabel(int status);
    void ShowConnectStatusDescriptionBlock(int status, int type);
    void ShowErrorBlock(int type);
    void ShowWarningBlock(int type);
    void HideErrorBlocks();
    void FitErrorLabels();
    void ShowSyncFinishDetail(bool visible);
    std::string BuildSyncProgressText() const;
    void OnConnectionLost() override;
    void OnConnectionMade() override;
    void RecoverFromNetworkError();
    void ReceiveNetConflictStatusChange(bool is_conflict);

    // Login, service and sync (login_flow.cpp).
    void LoginSession();
    void OnLoginFinish(const std::shared_ptr<network::Response>& response,
                       const std::shared_ptr<protocol::LoginResponsePackage>& package);
    void InnerRelogin();
    void OnRefershSessionKeyFinished(const std::shared_ptr<network::Response>& response,
                                     const std::shared_ptr<protocol::RefreshSessionKeyResponsePackage>& package);
    void StartTaliqService();
    void StopServiceAndForgetIt();
    void StartMonitors();
    void CheckMultiFileServer();
    bool IsKeltoServerVersionSupported();
    bool IsKeltoServerRunning();
    bool IsProcessRunning(const std::string& exe_name);
    void StartAutoCheckKeltoServerVersion();
    void StopAutoCheckKeltoServerVersion();
    void OnVersionRecheck();
    void HandleOpenCropFinishedNotification();
    void ReceiveSyncOrganizationFinishResult(std::int32_t error_code);
    void DoQuerySyncOrganizationResult();
    void OnQuerySyncResultProgress(std::uint32_t total, std::uint32_t processed);
    void OnQuerySyncResultFinished(const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package);
    void OnQuerySyncResultError(const std::shared_ptr<network::Response>& response,
                                const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package);
    void OnQuerySyncOrganizationResultFinish(
        const std::shared_ptr<protocol::QuerySyncOrganizationResultResponsePackage>& package);
    void UpdateToTaliqHandler();
    void OnUpgradeToTaliqFinish(const std::shared_ptr<network::Response>& response,
                                const std::shared_ptr<protocol::CgiResponsePackage>& package);

    // Commands, menu, interprocess messages (commands.cpp).
    void SendToService(std::int32_t id, std::int32_t parameter);
    void NotifyServiceRestart();
    void ToggleTestDomain();
    void OnBarCodeButtonClick();
    void OnLinkCopied();
    void ShowMainMenu();
    bool OnMenuItemClick(const std::string& name);
    void Uninstall();
    void OpenInBrowser(const std::string& url);
    void ShowBox(const std::string& message, int icon_kind);

    // Timers and periodic queries (timers.cpp).
    void StartTimer(std::uint32_t id, const char* log_name);
    void StopTimer(std::uint32_t id, const char* log_name);
    void StopAllTimers();
    void OnServiceWatch();
    void OnServerWatch();
    void DoQueryInviteQrCodeUrl();
    void DoQueryActiveTaliqUserCount();
    void DoQueryConflictPlugins();
    void CheckConflictPlugins();
    void DoInviteAllMembers();
    void DoQueryInviteFlag();
    void DoCheckUpgrade(bool is_manual);
    void DoAutoCheckUpgrade();
    void DoNotifyAdminInviteToTaliq();
    // Marks a query kind as asked; false (and nothing sent) when one is
    // still outstanding.
    bool BeginQuery(const std::string& query);
    void EndQuery(const std::string& query);
    void Statistic(std::int32_t code, double value = 0);
    std::weak_ptr<CAuthorizationWindow> Weak();

    AuthorizationWindowServices services_;
    AuthorizationWindowOptions options_;
    std::shared_ptr<ConfigManager> config_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<base::InterprocessMessageSource> channel_;
    std::shared_ptr<network::NetworkMonitor> network_monitor_;
    std::shared_ptr<SyncOrganizationProgressMonitor> sync_monitor_;
    std::unique_ptr<RegistrationView> registration_view_;
    std::unique_ptr<zaf::Timer> file_server_timer_;
    bool observing_network_ = false;

    std::string target_url_;
    std::string client_key_;
    std::atomic<bool> is_logining_{false};
    int app_status_ = kNone;
    int last_app_status_ = kNone;
    int connect_status_ = kConnecting;
    int error_type_ = 0;
    int sync_error_kind_ = 0;
    std::string undeletable_admin_name_;
    std::uint32_t virtual_processed_count_ = 0;
    std::uint32_t virtual_total_ = 0;
    std::uint32_t virtual_failed_count_ = 0;
    bool sync_querying_ = false;
    bool sync_init_page_shown_ = false;
    bool sync_finished_reported_ = false;
    bool is_offline_ = false;
    bool is_network_error_ = false;
    bool has_rca_corps_ = false;
    bool is_multi_file_server_ = false;
    bool is_browser_loaded_ = false;
    bool conflict_blocking_ = false;
    bool open_crop_handled_ = false;
    bool reinitialize_after_login_ = false;
    std::string qr_code_url_;
    std::string invite_url_;
    std::string qr_code_url1_;
    std::string contacts_report_url_;
    std::string conflict_detail_url_;
    std::vector<std::shared_ptr<protocol::QueryConflictPluginsResponsePackage::Item>> conflict_items_;
    std::atomic<bool> service_timer_started_{false};
    bool server_timer_started_ = false;
    bool monitor_statistic_sent_ = false;
    bool conflict_statistic_sent_ = false;
    std::map<std::string, int> in_flight_;
    bool test_domain_ = false;
};

}  // namespace taliq::ui
