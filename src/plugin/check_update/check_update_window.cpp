/*
 * Shows one window with the version and features of an update, and opens the download address when
 * its update button is clicked. Show reuses the window held in a static slot or creates one,
 * stores the texts in it and puts them into the controls. OnFinalMessage hands the slot to
 * DropSingleWindow when the window ends.
 */
#include "plugin/check_update/check_update_window.h"

#include "common/base/log/log.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/ui/shell_open.h"
#include "plugin/ui/single_window.h"

namespace taliq::ui {
namespace {

// The slot is a shared owner, so the window lives on when the caller of Show discards the result.
std::shared_ptr<CheckUpdateWindow>& CheckUpdateSlot() {
    static std::shared_ptr<CheckUpdateWindow> slot;
    return slot;
}

}  // namespace

CheckUpdateWindow::CheckUpdateWindow() : Window(WindowSpec{kClassName, kLayout, kTitle}) {}

// "a" and "b" give "a\r\nb", with no break at the end; an empty list gives an empty text.
std::string CheckUpdateWindow::JoinFeatures(const std::vector<std::string>& features) {
    std::string text;
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i > 0) {
            text += "\r\n";
        }
        text += features[i];
    }
    return text;
}

std::shared_ptr<CheckUpdateWindow> CheckUpdateWindow::Show(const std::string& version,
                                                           const std::vector<std::string>& features,
                                                           const std::string& download_url) {
    auto& slot = CheckUpdateSlot();
    // The slot may hold an object whose window no longer exists; it is then replaced by a new one.
    const bool existed = slot && slot->exists();
    std::shared_ptr<CheckUpdateWindow> window = slot;
    if (!existed) {
        window = std::make_shared<CheckUpdateWindow>();
        if (!window->Create(nullptr)) {
            return nullptr;
        }
        // Filled only after Create has succeeded, so a failure leaves the slot as it was.
        slot = window;
    }
    window->version_text_ = version;
    window->feature_text_ = JoinFeatures(features);
    window->download_url_ = download_url;
    window->PutTexts();
    if (existed) {
        if (window->minimized()) {
            window->Restore();
        }
        window->BringToTop();
    } else {
        window->Center();
        // Named through Window because the static Show of this class hides the inherited one.
        window->Window::Show(true);
    }
    return window;
}

std::shared_ptr<CheckUpdateWindow> CheckUpdateWindow::Current() { return CheckUpdateSlot(); }

void CheckUpdateWindow::OnCreate() { PutTexts(); }

void CheckUpdateWindow::PutTexts() {
    if (Control* features = Find("NewFeatureEdit")) {
        features->SetText(feature_text_);
    }
    if (Control* version = Find("NewVersionLabel")) {
        version->SetText(version_text_);
    }
}

void CheckUpdateWindow::OnNotify(const Notification& notification) {
    if (notification.type != "click") {
        return;
    }
    if (notification.sender == "UpdateButton") {
        // The download address comes from the server: only https is opened.
        const auto outcome = ShellOpen(download_url_, true);
        // A refused address brings up no message, so an address that failed the check is not
        // offered for opening by hand.
        if (outcome == ShellOpenOutcome::kShowForCopy || outcome == ShellOpenOutcome::kFailed) {
            MessageBoxWindow::Show(shared_from_this(), "提示", "请在浏览器中打开：" + download_url_, "确定", "",
                                   MessageBoxWindow::kIconNone, MessageBoxWindow::kFocusOk);
        }
    } else if (notification.sender == "CancelBtn") {
        Close();
    }
}

void CheckUpdateWindow::OnFinalMessage() { DropSingleWindow(CheckUpdateSlot(), this); }

}  // namespace taliq::ui
