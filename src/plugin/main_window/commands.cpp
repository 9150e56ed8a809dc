// Clicks, the main menu, the invite pop-up, uninstalling and the messages
// exchanged with the service.
#include <cctype>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/system/folders.h"
#include "plugin/about/about_window.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/config/config_manager.h"
#include "plugin/invite/invite_to_taliq_window.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/main_window_log.h"
#include "plugin/menu/right_icon_menu_item.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/ui/menu.h"
#include "plugin/ui/shell_open.h"
#include "plugin/update_to_taliq/update_to_taliq_window.h"

// The POSIX environment array, ended by a null pointer. Uninstall copies it for the process it
// starts.
extern char** environ;

namespace taliq::ui {
namespace {

// Compares byte by byte after a length check. The casts matter because tolower is undefined for
// negative char values, which bytes of UTF-8 text can be.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Turns messages from the service into window actions; unknown ids are ignored. The upgrade check
// passes false here, while the menu item passes true.
void CAuthorizationWindow::OnInterprocessMessage(const base::InterprocessMessage& message) {
    switch (message.id) {
        case base::SyncOrganizationFinished:
            ReceiveSyncOrganizationFinishResult(message.parameter);
            break;
        case base::NetworkError:
            ReceiveNetConflictStatusChange(true);
            break;
        case base::NetworkSuccess:
            ReceiveNetConflictStatusChange(false);
            break;
        case base::CheckUpgrade:
            DoCheckUpgrade(false);
            break;
        default:
            break;
    }
}

// Without a channel the message is dropped and the caller is not told.
void CAuthorizationWindow::SendToService(std::int32_t id, std::int32_t parameter) {
    if (channel_) {
        channel_->Send(id, parameter);
    }
}

void CAuthorizationWindow::NotifyServiceRestart() {
    // Cleared before the message goes out, so that a finish reported by the new run sets it
    // afresh.
    sync_finished_reported_ = false;
    SendToService(base::Reinitialize, 0);
    WindowLog() << "[LoginSession] m_interprocess_message_source->Post(message) ";
}

void CAuthorizationWindow::ToggleTestDomain() {
    // Flipped first, so the session, the service (1 for the test domain, 0 for the normal one) and
    // the message box all see the same new value.
    test_domain_ = !test_domain_;
    if (cgi_session_) cgi_session_->SetTestDomainEnabled(test_domain_);
    SendToService(base::SwitchCgiDomain, test_domain_ ? 1 : 0);
    ShowBox(test_domain_ ? "已切换到测试域" : "已切换到正式域", MessageBoxWindow::kIconNone);
}

void CAuthorizationWindow::ShowBox(const std::string& message, int icon_kind) {
    // shared_from_this needs the window to be owned by a shared_ptr already, so no box can be
    // shown from its constructor.
    MessageBoxWindow::Show(std::static_pointer_cast<Window>(shared_from_this()), "提示", message, "确定", "",
                           icon_kind, MessageBoxWindow::kFocusNone);
}

void CAuthorizationWindow::OpenInBrowser(const std::string& url) {
    const auto outcome = ShellOpen(url);
    if (outcome != ShellOpenOutcome::kOpened) {
        // A failure goes to the log alone, as a number and without the address; the user sees no
        // message.
        WindowLog() << "[OpenInBrowser] Not opened (" << static_cast<int>(outcome) << ").";
    }
}

// Routes clicks by the sender's control name. Other notification types and unlisted names do
// nothing.
void CAuthorizationWindow::OnNotify(const Notification& notification) {
    if (notification.type != "click") {
        return;
    }
    const std::string& name = notification.sender;
    if (name == "hidebtn") {
        Hide();
    } else if (name == "menu_button") {
        ShowMainMenu();
    } else if (name == "connect_error_retry_button") {
        ShowSyncOrganizationInitPage();
        // LoginSession returns at once while a login is running, so repeated clicks on retry do
        // not start a second one.
        LoginSession();
    } else if (name == "restart_service_button") {
        ShowMainPage();
        StartTaliqService();
    } else if (name == "manager_crop_vessa_button") {
        Statistic(7);
        OpenInBrowser(options_.admin_login_url);
    } else if (name == "sync_view_report_button") {
        OpenInBrowser(GetReportUrl());
    } else if (name == "confirm_rca_crop_button") {
        config_->SetHasPromptRcaCrop();
        has_rca_corps_ = false;
        ShowMainPage();
    } else if (name == "close_button") {
        PostMessage(kWmClose);
    } else if (name == "bind_crop_button" || name == "bind_crop_label1" || name == "bind_crop_label2") {
        Control* manager = Find("manager_taliq_layout");
        // The visible layout decides just the log text; the steps after it are the same in both
        // cases.
        WindowLog() << (manager && manager->visible() ? "用户终止后，重新绑定企业！！！"
                                                      : "企业被解散或者被抢后，重新绑定企业");
        if (sync_monitor_) sync_monitor_->Stop();
        ShowCreateCropPage();
        // HandleOpenCropFinishedNotification ignores reports while this flag is set. Clearing it
        // lets the next registration be processed.
        open_crop_handled_ = false;
    } else if (name == "sync_organization_error_retry_button") {
        ShowSyncOrganizationInitPage();
        NotifyServiceRestart();
    } else if (name == "uninstall_button") {
        Uninstall();
    } else if (name == "auto_invite_all_members_checkbox") {
        // The stored choice is inverted first, so DoInviteAllMembers runs with the new value in
        // place.
        config_->SetNeedInviteAllMembers(!config_->NeedInviteAllMembers());
        DoInviteAllMembers();
    } else if (name == "to_kelto_web_site_button") {
        OpenInBrowser(options_.kelto_download_url);
    } else if (name == "crop_link_button") {
        OnBarCodeButtonClick();
    }
}

// Works as a toggle: a click while the pop-up is open closes it, and is not counted in the
// statistic.
void CAuthorizationWindow::OnBarCodeButtonClick() {
    auto popup = CurrentBarCodeWindow();
    if (popup && popup->exists()) {
        popup->Close();
        return;
    }
    Statistic(8);
    // Above the button; where the layout placed it on its own, the pointer
    // (which just clicked it) stands for its centre.
    Control* button = Find("crop_link_button");
    const Rect window = ScreenRect();
    Point at = CurrentBackend().CursorPosition();
    // The pop-up's origin lies 112 left of and 262 above the anchor point. A pointer at (400, 600)
    // gives (288, 338).
    at = Point{at.x - 112, at.y - 262};
    if (button && button->placed().width() > 0) {
        const Rect& place = button->placed();
        // Centres on the button, whose place is relative to the window. With the window at (100,
        // 50) and a button at left 40, top 500, width 60, x is 100 + 40 + 30 - 112 = 58 and y is
        // 50 + 500 - 262 = 288.
        at = Point{window.left + place.left + place.width() / 2 - 112, window.top + place.top - 262};
    }
    auto weak = Weak();
    ShowBarCodeWindow(std::static_pointer_cast<Window>(shared_from_this()), qr_code_url_, invite_url_,
                      [weak] {
                          // The pop-up may call back after this window has gone, so it holds a
                          // weak pointer and also asks whether the window still exists.
                          if (auto window = weak.lock(); window && window->exists()) window->OnLinkCopied();
                      },
                      at);
}

void CAuthorizationWindow::OnLinkCopied() {
    if (auto popup = CurrentBarCodeWindow(); popup && popup->exists()) {
        popup->Close();
    }
    ShowControl("tips_layout", true);
    SetTimer(kTipsTimer, options_.tips);
}

// Opening the menu clears the red dot in the config and on the button. The dot on the update item
// is a separate setting, cleared when that item is chosen.
void CAuthorizationWindow::ShowMainMenu() {
    config_->SetShowMainMenuWithRedDot(false);
    SetMenuButtonRedDot(false);
    Menu menu;
    auto invite = MakeMenuItem("ManagerCropMenuItem_InviteToTaliq", "邀请同事");
    // The invite window is given both of these addresses, so the item stays disabled until both
    // are filled in.
    invite.enabled = !invite_url_.empty() && !qr_code_url1_.empty();
    menu.Add(invite);
    menu.Add(MakeMenuItem("MainWndMenuItem_Help_And_Feedback", "帮助与反馈"));
    RightIconMenuItem update{"MainWndMenuItem_CheckUpdate", "检查更新"};
    if (config_->ShowCheckUpdateMenuItemWithRedDot()) {
        update.ShowNewVersionDot();
    }
    menu.Add(update.ToMenuItem());
    menu.Add(MakeMenuItem("MainWndMenuItem_About", "关于"));
    const Rect window = ScreenRect();
    Point at = CurrentBackend().CursorPosition();
    if (Control* button = Find("menu_button"); button && button->placed().width() > 0) {
        // Anchors at the button's top right corner, since the menu opens up and to the left. A
        // button not yet laid out has width 0, and the pointer position is used instead.
        at = Point{window.left + button->placed().right, window.top + button->placed().top};
    }
    // Applies to either anchor. With the window top at 50 and the button top at 20, the menu's y
    // is 59.
    at.y -= 11;
    menu.Show(std::static_pointer_cast<Window>(shared_from_this()), at, kMenuOpensUpAndLeft);
}

// Item names match without regard to case. False means the name belongs to none of these items, so
// the caller can tell that nothing was done.
bool CAuthorizationWindow::OnMenuItemClick(const std::string& name) {
    if (SameIgnoringCase(name, "MainWndMenuItem_Help_And_Feedback")) {
        OpenInBrowser(options_.help_url);
    } else if (SameIgnoringCase(name, "ManagerCropMenuItem_InviteToTaliq")) {
        Statistic(41);
        DoNotifyAdminInviteToTaliq();
        InviteToTaliqWindow::Show(qr_code_url1_, invite_url_);
    } else if (SameIgnoringCase(name, "MainWndMenuItem_CheckUpdate")) {
        config_->SetShowCheckUpdateMenuItemWithRedDot(false);
        DoCheckUpgrade(true);
    } else if (SameIgnoringCase(name, "MainWndMenuItem_About")) {
        AboutWindow::Show();
    } else if (SameIgnoringCase(name, "MainWndMenuItem_UpdateToTaliq")) {
        Statistic(9);
        auto weak = Weak();
        // The callback below keeps its own copy of the function, so it can report without reaching
        // into the window.
        auto statistic = services_.statistic;
        UpdateToTaliqWindow::Show(
            [weak](bool) {
                if (auto window = weak.lock(); window && window->exists()) window->UpdateToTaliqHandler();
            },
            [statistic](std::int32_t code, double value) {
                if (statistic) statistic(code, value);
            });
    } else if (SameIgnoringCase(name, "ManagerCropMenuItem_UpdateToTaliq")) {
        Statistic(7);
        OpenInBrowser(options_.admin_login_url);
    } else {
        return false;
    }
    return true;
}

// Checks for the uninstaller while the window is still open, because the failure box needs it as
// its owner.
void CAuthorizationWindow::Uninstall() {
    const auto root = options_.root_dir.empty() ? base::GetRootDir() : options_.root_dir;
    const auto uninstaller = root / "bin" / kUninstallerName;
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::is_regular_file(uninstaller, error)) {
        ShowBox("卸载失败", MessageBoxWindow::kIconNone);
        return;
    }
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    // The window closes before the start is tried, so from here on a failure can reach only the
    // log.
    Close();
    if (!CurrentBackend().Spawn({uninstaller.string(), kUninstallerSwitch}, env)) {
        WindowLog() << "[Uninstall] The uninstaller could not be started.";
    }
}

}  // namespace taliq::ui
