#include "plugin/main_window/authorization_window.h"

#include <cctype>
#include <cstdio>

#include "common/base/config/static_config.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread_manager.h"
#include "common/protocol/base64.h"
#include "common/base/system/text.h"
#include "plugin/database/wizard_lookups.h"
#include "service/statistic/statistic_manager.h"
#include "service/util/secret_text.h"
#include "plugin/config/config_manager.h"
#include "plugin/main_window/main_window_log.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/tray/tray_icon_manager.h"
#include "plugin/ui/timer.h"

namespace taliq::ui {

CAuthorizationWindow::CAuthorizationWindow(AuthorizationWindowServices services,
                                           AuthorizationWindowOptions options)
    : Window(WindowSpec{kClassName, kLayout, kTitle}),
      services_(std::move(services)),
      options_(std::move(options)) {
    config_ = services_.config ? services_.config : std::make_shared<ConfigManager>();
    if (!services_.registration_view) {
        services_.registration_view = MakePlaceholderRegistrationView;
    }
    if (services_.statistic_vid) {
        services_.statistic_vid(config_->GetVid());
    }
}

CAuthorizationWindow::~CAuthorizationWindow() = default;

std::weak_ptr<CAuthorizationWindow> CAuthorizationWindow::Weak() {
    return std::static_pointer_cast<CAuthorizationWindow>(shared_from_this());
}

void CAuthorizationWindow::Statistic(std::int32_t code, double value) {
    if (services_.statistic) {
        services_.statistic(code, value);
    }
}

void CAuthorizationWindow::ShowControl(const char* name, bool visible) {
    if (Control* control = Find(name)) {
        control->SetVisible(visible);
    }
}

void CAuthorizationWindow::OnCreate() { InitWindow(); }

void CAuthorizationWindow::InitWindow() {
    if (Control* link = Find("crop_link_button")) link->SetEnabled(false);
    if (Control* check = Find("auto_invite_all_members_checkbox")) check->SetEnabled(false);
    SetMenuButtonRedDot(config_->ShowMainMenuWithRedDot());
    // The window has a fixed size; its layout says so (not resizable).
    TrayIconManager::Instance()->AddIcon(std::static_pointer_cast<Window>(shared_from_this()));
    if (HasKeltoRosterDesk()) {
        InitializeServices();
    } else {
        Statistic(4);
        ShowPluginNotExistPage();
    }
}

std::filesystem::path CAuthorizationWindow::KeltoInstallDir() const {
    return options_.kelto_install_dir.empty() ? base::GetInstallDir() : options_.kelto_install_dir;
}

bool CAuthorizationWindow::HasKeltoRosterDesk() {
    const auto folder = KeltoInstallDir();
    if (folder.empty()) {
        return false;
    }
    std::error_code error;
    return std::filesystem::is_regular_file(folder / "bin" / "RosterDesk.exe", error);
}

void CAuthorizationWindow::ShowPluginNotExistPage() {
    ShowContentLayout(true);
    ShowControl("main_layout", false);
    if (Find("plugin_error_layout")) {
        ShowControl("plugin_error_layout", true);
        ShowControl("plugin_not_exist_label", true);
        ShowControl("plugin_not_exist_contact_admin_label", true);
        ShowControl("plugin_author_secure_label", false);
    }
}

void CAuthorizationWindow::InitializeServices() {
    WindowLog() << " IsTestDomainEnabled:  " << (base::IsTestDomainEnabled() ? "True" : "False") << " , Vid "
                << config_->GetVid();
    base::LoadStaticConfig(base::GetConfigDir() / base::kStaticConfigFileName);
    client_key_ = config_->GetClientKey();

    network_monitor_ = services_.network_monitor ? services_.network_monitor : network::MakeNetworkMonitor();
    observing_network_ = network_monitor_->AddObserver(this);
    network_monitor_->Start();

    channel_ = services_.channel;
    if (!channel_) {
        channel_ = std::make_shared<base::InterprocessMessageSource>(
            options_.channel_name.empty() ? base::kInterprocessChannelName : options_.channel_name, false,
            base::ThreadManager::Instance()->logic_thread);
    }
    auto weak = Weak();
    channel_->AddHandler([weak](const base::InterprocessMessage& message) {
        switch (message.id) {
            case base::SyncOrganizationFinished:
            case base::NetworkError:
            case base::NetworkSuccess:
            case base::CheckUpgrade:
                break;
            default:
                return;
        }
        if (!HasBackend()) {
            return;
        }
        CurrentBackend().Post([weak, message] {
            if (auto window = weak.lock(); window && window->exists()) {
                window->OnInterprocessMessage(message);
            }
        });
    });
    SendToService(base::PluginStartUp, 0);

    if (!config_->HasPromptRcaCrop()) {
        has_rca_corps_ = storage::RcaDatabaseReader(storage::KeltoServerLocation{KeltoInstallDir(), {}}).HasRcaCorps();
    }

    cgi_session_ = services_.cgi_session;
    if (!cgi_session_) {
        cgi_session_ = std::make_shared<network::CgiSession>(base::ThreadManager::Instance()->network_thread,
                                                             channel_);
    }
    cgi_session_->SetVidAndSessionKey(config_->GetVid(), config_->GetSessionKey());
    test_domain_ = base::IsTestDomainEnabled();
    cgi_session_->SetTestDomainEnabled(test_domain_);

    sync_monitor_ = std::make_shared<SyncOrganizationProgressMonitor>(cgi_session_, options_.sync_monitor);
    sync_monitor_->SetProgressCallback([weak](std::uint32_t total, std::uint32_t processed) {
        if (auto window = weak.lock()) window->OnQuerySyncResultProgress(total, processed);
    });
    sync_monitor_->SetFinishedCallback([weak](const auto& package) {
        if (auto window = weak.lock()) window->OnQuerySyncResultFinished(package);
    });
    sync_monitor_->SetErrorCallback([weak](const auto& response, const auto& package) {
        if (auto window = weak.lock()) window->OnQuerySyncResultError(response, package);
    });

    if (config_->HasUpgradedToTaliq()) {
        ShowManagerTaliqLayout();
    } else if (config_->IsCropBound()) {
        if (config_->IsCropDissolved()) {
            ShowConnectErrorPage(3);
        } else if (config_->HasBindOthers()) {
            ShowConnectErrorPage(4);
        } else {
            ShowMainPage();
            LoginSession();
        }
    } else {
        ShowCreateCropPage();
    }
}

void CAuthorizationWindow::SetAppStatus(int status) {
    if (status == app_status_) {
        return;
    }
    last_app_status_ = app_status_;
    app_status_ = status;
    WindowLog() << "m_app_status " << app_status_ << " m_last_app_status " << last_app_status_;
}

void CAuthorizationWindow::ResizeKeepingCentre(Size size) {
    const Rect old = ScreenRect();
    if (old.width() == size.width && old.height() == size.height) {
        return;
    }
    Resize(size);
    Move(Point{old.left + (old.width() - size.width) / 2, old.top + (old.height() - size.height) / 2});
    if (registration_view_) {
        registration_view_->Reposition();
    }
}

void CAuthorizationWindow::ShowContentLayout(bool show_content) {
    if (registration_view_) {
        registration_view_->SetVisible(!show_content);
    }
    ShowControl("manager_taliq_layout", false);
    ShowControl("browser_layout", !show_content);
    ShowControl("content_layout", show_content);
}

void CAuthorizationWindow::ShowManagerTaliqLayout() {
    ShowControl("browser_layout", false);
    ShowControl("content_layout", false);
    ShowControl("manager_taliq_layout", true);
}

void CAuthorizationWindow::SetConnectingGifVisible(bool visible) {
    WindowLog() << "[SetConnectingGifVisible] is_visible " << visible;
    if (Control* gif = Find("connecting_gif")) {
        gif->SetVisible(visible);
        visible ? gif->Play() : gif->Stop();
    }
}

void CAuthorizationWindow::SetConnectedGifVisible(bool visible) {
    WindowLog() << "[SetConnectedGifVisible] is_visible " << visible;
    if (Control* gif = Find("connected_gif")) {
        gif->SetVisible(visible);
        visible ? gif->Play() : gif->Stop();
    }
    UpdateStatusPicture();
}

// One picture beside the status line: the connecting animation (the page
// procedures play it), the connected animation that ends on the connected
// picture, the connected picture, or the error picture.
void CAuthorizationWindow::UpdateStatusPicture() {
    auto shown = [this](const char* name) {
        Control* control = Find(name);
        return control && control->visible();
    };
    const bool error = shown("kelto_taliq_connect_error_label") || shown("kelto_taliq_connect_disabled_label") ||
                       shown("kelto_taliq_connect_server_disabled_label");
    ShowControl("connect_status_ok_image", shown("kelto_taliq_connected_label") && !shown("connected_gif"));
    ShowControl("connect_status_error_image", error);
}

void CAuthorizationWindow::SetMenuButtonRedDot(bool red_dot) {
    const MenuImages& images = red_dot ? kMenuImagesWithRedDot : kMenuImages;
    if (Control* button = Find("menu_button")) {
        button->SetButtonImages({ResourceDir() / images[0], ResourceDir() / images[1], ResourceDir() / images[2]});
    }
}

void CAuthorizationWindow::FitControlWidthToText(Control* control) {
    if (!control) {
        return;
    }
    const Size text = MeasureText(control, control->text(), 9999, 9999, false);
    Rect place = control->placed();
    place.right = place.left + text.width + kTextPadding * 2;
    if (place.height() <= 0) {
        place.bottom = place.top + text.height;
    }
    control->Place(place);
}

void CAuthorizationWindow::ShowMainPage() {
    WindowLog() << " [ShowMainPage] ";
    ResizeKeepingCentre(kMainSize);
    if (conflict_blocking_) {
        return;
    }
    if (is_offline_) {
        ShowConnectErrorPage(1);
        return;
    }
    if (is_network_error_) {
        ShowConnectErrorPage(8);
        return;
    }
    const auto total = config_->GetUploadUsersTotal();
    const auto processed = config_->GetUploadUsersProcessedCount();
    if (total != processed || total <= 0) {
        ShowSyncOrganizationInitPage();
    } else if (config_->GetActiveTaliqUserCount() > 0) {
        ShowActivedUsersDetailPage();
    } else {
        ShowSyncOrganizationFinishPage();
    }
}

void CAuthorizationWindow::SetStatusLabels(const char* shown) {
    for (const char* name : {"kelto_taliq_connecting_label", "kelto_taliq_connected_label",
                             "kelto_taliq_connect_error_label", "kelto_taliq_connect_disabled_label",
                             "kelto_taliq_connect_server_disabled_label"}) {
        ShowControl(name, std::string(name) == shown);
    }
    UpdateStatusPicture();
}

void CAuthorizationWindow::ShowSyncOrganizationInitPage() {
    WindowLog() << "[ShowSyncOrganizationInitPage]  ";
    sync_init_page_shown_ = true;
    SetAppStatus(kSyncing);
    ShowContentLayout(true);
    connect_status_ = kConnecting;
    SetStatusLabels("kelto_taliq_connecting_label");
    ShowConnectStatusDescriptionBlock(kConnecting, 0);
    SetConnectingGifVisible(true);
    SetConnectedGifVisible(false);
    ShowControl("invite_layout", false);
}

void CAuthorizationWindow::ShowSyncOrganizationFinishPage() {
    WindowLog() << "[ShowSyncOrganizationFinishPage]  ";
    SetAppStatus(kSyncFinished);
    ShowContentLayout(true);
    ShowControl("foot_layout", true);
    ShowControl("invite_layout", true);
    ShowControl("status_layout", true);
    if (last_app_status_ != kSyncing) {
        SetConnectingGifVisible(false);
        SetConnectedGifVisible(false);
        ShowConnectStatusDescriptionBlock(kConnected, 0);
        ShowConnectStatusLabel(kConnected);
    } else {
        Control* connected = Find("connected_gif");
        if (connected && connected->visible()) {
            ShowConnectStatusDescriptionBlock(kConnected, 0);
        } else {
            WindowLog() << "[ShowSyncOrganizationFinishPage] Show Connected Gif ";
            SetStatusLabels("kelto_taliq_connecting_label");
            SetConnectingGifVisible(false);
            if (connected) {
                connected->SetVisible(true);
                std::weak_ptr<CAuthorizationWindow> weak = Weak();
                connected->PlayOnce([weak] {
                    if (auto window = weak.lock(); window && window->exists()) {
                        window->ShowConnectStatusDescriptionBlock(kConnected, 0);
                        window->ShowConnectStatusLabel(kConnected);
                    }
                });
            }
        }
        connect_status_ = kConnected;
    }
}

void CAuthorizationWindow::ShowActivedUsersDetailPage() {
    WindowLog() << "[ShowActivedUsersDetailPage]  ";
    SetAppStatus(kActivatedUsers);
    ShowContentLayout(true);
    ShowConnectStatusLabel(kConnected);
    ShowConnectStatusDescriptionBlock(kConnected, 0);
    SetConnectingGifVisible(false);
    SetConnectedGifVisible(false);
    if (Control* label = Find("activated_users_label")) {
        label->SetText("已有" + std::to_string(config_->GetActiveTaliqUserCount()) + "名同事激活Taliq");
    }
    ShowControl("foot_layout", true);
    ShowControl("invite_layout", true);
    ShowControl("status_layout", true);
}

void CAuthorizationWindow::ShowCreateCropPage() {
    sync_querying_ = false;
    virtual_processed_count_ = virtual_total_ = virtual_failed_count_ = 0;
    SetAppStatus(kRegistration);
    ResizeKeepingCentre(kRegistrationSize);
    ShowControl("manager_taliq_layout", false);
    ShowControl("content_layout", false);
    ShowControl("browser_layout", true);
    SetBrowserLoading(true);

    // The client key is a credential: it goes into the address only
    // percent-encoded, and the address only over https unless the test
    // hosts were chosen on purpose.
    std::string url = test_domain_ ? options_.admin_site_test : options_.admin_site;
    url += "taliq_admin/register/kelto/" + PercentEncode(client_key_) + "?version=" + base::GetModuleVersion() +
           "&support_query_by_kelto_name=1";
    const std::string name = services_.enterprise_name ? services_.enterprise_name() : std::string();
    if (!name.empty()) url += "&corp_name=" + PercentEncode(name);
    const std::string number = services_.enterprise_number ? services_.enterprise_number() : std::string();
    if (!number.empty()) url += "&corp_tel=" + PercentEncode(number);
    target_url_ = url;
    WindowLog() << "[ShowCreateCropPage]  m_target_url " << MaskedTargetUrl();

    // A key the service cannot read would bind the enterprise to a key that
    // no later start knows: the administrator hears of it first.
    if (config_->ClientKeyWriteFailed()) {
        WindowLog() << "[ShowCreateCropPage] The client key could not be saved.";
        ShowBox(kClientKeyNotSavedText, MessageBoxWindow::kIconError);
    }
    OpenRegistrationBrowser();
    ShowContentLayout(false);
    ReportAdministrators();
}

std::string CAuthorizationWindow::MaskedTargetUrl() const { return MaskClientKey(target_url_, client_key_); }

std::string CAuthorizationWindow::MaskClientKey(const std::string& url, const std::string& client_key) {
    std::string masked = url;
    if (client_key.empty()) {
        return masked;
    }
    for (const std::string& form : {PercentEncode(client_key), client_key}) {
        for (auto at = masked.find(form); at != std::string::npos; at = masked.find(form, at)) {
            const std::string shown = logic::MaskSecret(client_key);
            masked.replace(at, form.size(), shown);
            at += shown.size();
        }
    }
    return masked;
}

std::string CAuthorizationWindow::PercentEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char byte : text) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

std::string CAuthorizationWindow::QueryEncode(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += PercentEncode(std::string(1, c));
        }
    }
    return out;
}

void CAuthorizationWindow::ReportAdministrators() {
    if (!services_.complex_statistic) {
        return;
    }
    // The report carries the client key and the administrators' personal
    // data: it never travels in clear.
    const std::string scheme =
        options_.statistic_scheme.empty() ? logic::GetStatisticScheme() : options_.statistic_scheme;
    if (scheme != "https") {
        WindowLog() << "[ReportAdministrators] Statistics are posted over http; the administrators' report is not sent.";
        return;
    }
    auto report = services_.complex_statistic;
    auto read = services_.administrators_text;
    const std::string key = client_key_;
    const auto install = KeltoInstallDir();
    base::ThreadManager::Instance()->logic_thread->Post([report, read, key, install] {
        std::string text;
        if (read) {
            text = read();
        } else {
            storage::DatabaseReader reader(storage::DatabaseReaderOptions{.location = {install, {}}});
            text = AdministratorsText(storage::LoadAdministrators(reader));
        }
        report(1, {key, base::Base64Encode(text)});
    });
}

std::string AdministratorsText(const std::vector<std::shared_ptr<const model::KeltoUser>>& administrators) {
    std::string text;
    for (const auto& user : administrators) {
        if (!user || user->excluded) {
            continue;
        }
        text += "\"" + base::WideToUtf8(user->account) + "\",\"" + base::WideToUtf8(user->name) + "\"," +
                std::to_string(user->gender) + ",\"" + base::WideToUtf8(user->mobile) + "\",\"" +
                base::WideToUtf8(user->email) + "\",\"" + base::WideToUtf8(user->phone) + "\";";
    }
    return text;
}

void CAuthorizationWindow::OpenRegistrationBrowser() {
    if (registration_view_) {
        registration_view_->Load("about:blank");
        registration_view_->Load(target_url_);
        return;
    }
    registration_view_ = services_.registration_view(*this);
    std::weak_ptr<CAuthorizationWindow> weak = Weak();
    auto post = [weak](void (CAuthorizationWindow::*task)()) {
        return [weak, task] {
            CurrentBackend().Post([weak, task] {
                if (auto window = weak.lock(); window && window->exists()) ((*window).*task)();
            });
        };
    };
    RegistrationView::Hooks hooks;
    hooks.load_started = post(&CAuthorizationWindow::DoBrowserLoadStartTask);
    hooks.load_ended = post(&CAuthorizationWindow::DoBrowserLoadEndTask);
    hooks.load_failed = post(&CAuthorizationWindow::DoBrowserLoadErrorTask);
    hooks.registration_finished = post(&CAuthorizationWindow::HandleOpenCropFinishedNotification);
    hooks.address_for_log = [key = client_key_](const std::string& url) { return MaskClientKey(url, key); };
    registration_view_->SetHooks(std::move(hooks));
    registration_view_->Load(target_url_);
}

void CAuthorizationWindow::DoBrowserLoadStartTask() {
    WindowLog() << "[DoBrowserLoadStartTask] Create Crop Browser Load Start " << MaskedTargetUrl();
    is_browser_loaded_ = false;
    if (registration_view_) registration_view_->SetVisible(false);
}

void CAuthorizationWindow::DoBrowserLoadEndTask() {
    WindowLog() << "[DoBrowserLoadEndTask] Create Crop Browser Load End " << MaskedTargetUrl();
    is_browser_loaded_ = true;
    ShowControl("browser_layout", true);
    SetBrowserLoading(false);
    if (registration_view_) {
        registration_view_->SetVisible(true);
        registration_view_->Reposition();
    }
}

// A page that fails to load shows the same block as a lost connection.
void CAuthorizationWindow::DoBrowserLoadErrorTask() {
    WindowLog() << "[DoBrowserLoadErrorTask] Create Crop Browser Load Error " << MaskedTargetUrl();
    if (app_status_ != kRegistration) {
        return;
    }
    is_browser_loaded_ = false;
    ShowRegistrationLoadError();
}

void CAuthorizationWindow::ShowRegistrationLoadError() {
    ShowControl("browser_loading_error_layout", true);
    ShowControl("browser_layout", true);
    SetBrowserLoading(false);
    if (registration_view_) registration_view_->SetVisible(false);
}

void CAuthorizationWindow::SetBrowserLoading(bool loading) {
    if (Control* gif = Find("browser_loading_gif")) {
        gif->SetVisible(loading);
        loading ? gif->Play() : gif->Stop();
    }
    ShowControl("browser_loading_layout", loading);
}

std::intptr_t CAuthorizationWindow::HandleMessage(std::uint32_t message, std::uintptr_t wparam,
                                                  std::intptr_t lparam, bool& handled) {
    if (message == kWmKeyDown) {
        auto* key = reinterpret_cast<KeyDown*>(lparam);
        if (key && (key->key == "Return" || key->key == "KP_Enter" || key->key == "space")) {
            key->swallowed = true;
            handled = true;
            return 0;
        }
        if (key && (key->key == "d" || key->key == "D") && key->control && key->shift && key->alt) {
            ToggleTestDomain();
        }
    }
    if (message == kWmMenuClick) {
        const auto* click = reinterpret_cast<const MenuClick*>(lparam);
        if (click && !handled) {
            handled = OnMenuItemClick(click->item);
            if (handled) return 0;
        }
    }
    return Window::HandleMessage(message, wparam, lparam, handled);
}

bool CAuthorizationWindow::OnCloseRequest() {
    return true;
}

void CAuthorizationWindow::OnFinalMessage() {
    if (registration_view_) {
        registration_view_->Close();
        registration_view_.reset();
    }
    StopAllTimers();
    KillTimer(kServerWatchTimer);
    file_server_timer_.reset();
    if (sync_monitor_) sync_monitor_->Stop();
    if (services_.stop_statistics) services_.stop_statistics();
    TrayIconManager::Instance()->RemoveIcon();
    if (network_monitor_) {
        if (observing_network_) network_monitor_->RemoveObserver(this);
        network_monitor_->Stop();
    }
}

}  // namespace taliq::ui
