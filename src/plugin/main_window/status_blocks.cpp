// The status line, the description block under it and the error page.
#include <cstdio>

#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/main_window_log.h"

namespace taliq::ui {
namespace {

// ShowErrorBlock shows one of these and hides the rest, so a new block has to be listed here or it
// stays on screen beside the next error.
const char* const kErrorBlocks[] = {
    "net_error_disconnect_layout",        "net_error_taliq_service_stop_layout",
    "net_error_crop_dissolve_layout",     "net_error_bind_others_layout",
    "net_error_sync_organization_layout", "net_error_plugin_conflict_layout",
    "net_error_taliq_service_too_old_layout", "net_error_sdk_server_stopped_layout",
};

// The pattern must take exactly one long long, such as %lld. Output beyond 255 bytes is cut off.
std::string Format(const char* pattern, long long value) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

// A higher number wins. With type 2 (8) on screen, type 8 (6) is dropped while type 10 (9)
// replaces it. Types 3 and 4 share 5, so either can replace the other.
int CAuthorizationWindow::GetConnectErrorPriority(int type) {
    switch (type) {
        case 1: return 7;
        case 2: return 8;
        case 3: return 5;
        case 4: return 5;
        case 5: return 3;
        case 7: return 1;
        case 8: return 6;
        case 9: return 0;
        case 10: return 9;
        default: return 0;
    }
}

void CAuthorizationWindow::ShowConnectErrorPage(int type) {
    // Set before the early return, so even an error that loses to the one on screen leaves the
    // status at kConnectError.
    connect_status_ = kConnectError;
    if (error_type_ != 0) {
        // A repeat of the current type is dropped, which lets the watch timers report the same
        // error on each tick without a redraw. Only a strictly lower priority loses; an equal one
        // goes through.
        if (type == error_type_ || GetConnectErrorPriority(type) < GetConnectErrorPriority(error_type_)) {
            return;
        }
    }
    WindowLog() << "[ShowConnectErrorPage] error_type " << type;
    // Must precede ShowConnectStatusLabel, which gets no type and picks its label from
    // error_type_.
    error_type_ = type;
    ShowContentLayout(true);
    ShowConnectStatusLabel(kConnectError);
    ShowConnectStatusDescriptionBlock(kConnectError, type);
    SetConnectingGifVisible(false);
    SetConnectedGifVisible(false);
    ShowControl("status_layout", false);
    ShowControl("invite_layout", false);
}

// Stores the status as well as showing it. A status outside the three cases is stored but leaves
// the labels unchanged.
void CAuthorizationWindow::ShowConnectStatusLabel(int status) {
    connect_status_ = status;
    switch (status) {
        case kConnecting:
            SetStatusLabels("kelto_taliq_connecting_label");
            break;
        case kConnected:
            SetStatusLabels("kelto_taliq_connected_label");
            break;
        case kConnectError:
            if (error_type_ == 2) {
                SetStatusLabels("kelto_taliq_connect_server_disabled_label");
            } else if (error_type_ == 3 || error_type_ == 4) {
                SetStatusLabels("kelto_taliq_connect_disabled_label");
            } else {
                SetStatusLabels("kelto_taliq_connect_error_label");
            }
            break;
        default:
            break;
    }
}

// Records the type even when the status is not an error, and draws an error block only for
// kConnectError. Callers that pass a type just for display must restore error_type_ themselves, as
// ShowWarningBlock does.
void CAuthorizationWindow::ShowConnectStatusDescriptionBlock(int status, int type) {
    error_type_ = type;
    WindowLog() << "[ShowConnectStatusDescriptionBlock]  Connect Status " << status << " error_type " << type;
    switch (status) {
        case kConnecting:
            ShowControl("syncing_status_layout", true);
            if (Control* label = Find("sync_desc_label")) label->SetText(BuildSyncProgressText());
            ShowControl("sync_finish_layout", false);
            HideErrorBlocks();
            break;
        case kConnected:
            ShowControl("syncing_status_layout", false);
            ShowSyncFinishDetail(true);
            HideErrorBlocks();
            FitErrorLabels();
            break;
        case kConnectError:
            ShowControl("syncing_status_layout", false);
            ShowControl("sync_finish_layout", false);
            ShowErrorBlock(type);
            FitErrorLabels();
            break;
        default:
            break;
    }
}

// A warning (a conflicting plug-in of a lower level, a sync answer that
// names a problem) shows in the current block but is not the error type, so a
// later error of the same type still shows; while an error is on screen the
// warning waits behind it.
void CAuthorizationWindow::ShowWarningBlock(int type) {
    WindowLog() << "[ShowWarningBlock] warning_type " << type;
    if (connect_status_ == kConnectError && error_type_ != 0) {
        return;
    }
    // The call below overwrites error_type_ with the warning's type, so the old value is kept here
    // and put back afterwards.
    const int error = error_type_;
    ShowConnectStatusDescriptionBlock(connect_status_, type);
    error_type_ = error;
}

std::string CAuthorizationWindow::BuildSyncProgressText() const {
    char text[128];
    // The buffer is ample: in UTF-8 the words take 24 bytes, two ten-digit counts 20 and the
    // punctuation 3, so 47 at most.
    std::snprintf(text, sizeof text, "正在同步组织架构(%u/%u)", virtual_processed_count_, virtual_total_);
    return text;
}

// A type without a case, such as 0, leaves the blocks as they were.
void CAuthorizationWindow::ShowErrorBlock(int type) {
    // Compares the text and not the pointers, because equal string literals need not share an
    // address.
    auto only = [this](const char* shown) {
        for (const char* block : kErrorBlocks) {
            ShowControl(block, std::string(block) == shown);
        }
    };
    switch (type) {
        case 1:
        case 8:
            only("net_error_disconnect_layout");
            // Types 1 and 8 share one block. The extra conflict part appears only for type 8, and
            // only while OnConnectionLost has not marked the window offline.
            ShowControl("net_error_disconnect_conflict_layout", type == 8 && !is_offline_);
            break;
        case 2:
            only("net_error_taliq_service_stop_layout");
            FitControlWidthToText(Find("service_error_desc_label1"));
            break;
        case 3:
            only("net_error_crop_dissolve_layout");
            FitControlWidthToText(Find("crop_dissolved_desc_label"));
            break;
        case 4:
            only("net_error_bind_others_layout");
            FitControlWidthToText(Find("crop_bind_others_desc_label"));
            break;
        case 5:
            only("net_error_sync_organization_layout");
            if (Control* label = Find("sync_organization_error_desc_label")) {
                label->SetText("组织架构同步失败， ");
                FitControlWidthToText(label);
            }
            break;
        case 7:
            only("net_error_plugin_conflict_layout");
            FitControlWidthToText(Find("error_plugin_conglict_desc_label"));
            break;
        case 9:
            only("net_error_sdk_server_stopped_layout");
            break;
        case 10:
            only("net_error_taliq_service_too_old_layout");
            break;
        default:
            break;
    }
}

void CAuthorizationWindow::HideErrorBlocks() {
    for (const char* block : kErrorBlocks) {
        if (std::string(block) != "net_error_plugin_conflict_layout") {
            ShowControl(block, false);
        }
    }
}

void CAuthorizationWindow::FitErrorLabels() {
    for (const char* name : {"connect_error_desc_label", "connect_error_retry_button", "service_error_desc_label2",
                             "bind_crop_label1", "bind_crop_label2", "connect_error_connect_desc_label1",
                             "connect_error_connect_desc_label2", "service_too_old_desc_label",
                             "service_update_new_version_label"}) {
        FitControlWidthToText(Find(name));
    }
}

// Picks one reason to show under the finished sync; the first match wins. With has_rca_corps_ set
// and sync_error_kind_ 5, the text is about linked enterprises and the report button stays hidden.
// Hiding returns early and leaves the inner controls untouched.
void CAuthorizationWindow::ShowSyncFinishDetail(bool visible) {
    ShowControl("sync_finish_layout", visible);
    if (!visible) {
        return;
    }
    bool show_report = false;
    bool show_manager = false;
    bool detail = true;
    std::string text;
    // While a query runs, progress replaces the reasons below, since they may describe the
    // previous result.
    if (sync_querying_) {
        text = BuildSyncProgressText();
        ShowControl("confirm_rca_crop_button", false);
    } else {
        ShowControl("confirm_rca_crop_button", has_rca_corps_);
        if (has_rca_corps_) {
            text = "暂不支持同步互联企业的组织架构与消息 ";
        } else if (sync_error_kind_ == 5) {
            text = "检查到不兼容的插件，影响消息同步，";
            show_report = true;
        } else if (sync_error_kind_ == 1) {
            text = "不能删除Taliq管理员" + undeletable_admin_name_ + " ";
            show_manager = true;
        } else if (sync_error_kind_ == 6) {
            text = "同步失败，过多成员被删除，请尽可能减少删除数量";
        } else if (sync_error_kind_ == 3) {
            text = "同步失败，KELTO管理器组织架构异常";
        } else if (virtual_failed_count_ > 0) {
            // Three failures give "有3名同事同步失败，".
            text = Format("有%lld名同事同步失败，", virtual_failed_count_);
            show_report = true;
        } else if (is_multi_file_server_) {
            text = "暂不支持多文件服务器，文件收发将受影响";
        } else {
            // No reason applies: the text stays empty and the whole detail line is hidden below.
            detail = false;
        }
    }
    // Both buttons are set on each pass, so one left from an earlier reason disappears.
    ShowControl("sync_view_report_button", show_report);
    ShowControl("manager_crop_vessa_button", show_manager);
    if (Control* label = Find("sync_detail_desc_label")) {
        label->SetText(text);
        FitControlWidthToText(label);
    }
    ShowControl("sync_finish_detail_desc_layout", detail);
}

void CAuthorizationWindow::OnConnectionLost() {
    WindowLog() << "[OnConnectionLost]  connection lost ";
    // Set before the page is redrawn, because ShowErrorBlock reads it for type 8.
    is_offline_ = true;
    if (app_status_ == kRegistration) {
        ShowRegistrationLoadError();
    } else {
        ShowMainPage();
    }
}

void CAuthorizationWindow::OnConnectionMade() {
    WindowLog() << "[OnConnectionMade]  connection made ";
    is_offline_ = false;
    RecoverFromNetworkError();
}

// Brings back the page for the current stage. During registration a page that had already loaded
// is merely shown again, while one that had not is opened anew with the loading state on; the sync
// steps further down are skipped.
void CAuthorizationWindow::RecoverFromNetworkError() {
    if (app_status_ == kRegistration) {
        ShowControl("browser_loading_error_layout", false);
        if (is_browser_loaded_) {
            if (registration_view_) registration_view_->SetVisible(true);
        } else {
            OpenRegistrationBrowser();
            ShowControl("browser_layout", true);
            SetBrowserLoading(true);
        }
        return;
    }
    ShowMainPage();
    // After a reported finish only the result is asked for; otherwise NotifyServiceRestart is
    // called.
    if (sync_finished_reported_) {
        DoQuerySyncOrganizationResult();
    } else {
        NotifyServiceRestart();
    }
}

void CAuthorizationWindow::ReceiveNetConflictStatusChange(bool is_conflict) {
    // Compares with the old state, so it must come before the assignment below. Reports of true,
    // true, false, true count the statistic twice, once for each change to true.
    if (!is_network_error_ && is_conflict) {
        Statistic(6);
    }
    is_network_error_ = is_conflict;
    WindowLog() << " [ReceiveNetConflictStatusChange] is_conflict: " << is_conflict;
    if (is_conflict) {
        ShowConnectErrorPage(8);
    } else {
        RecoverFromNetworkError();
    }
}

}  // namespace taliq::ui
