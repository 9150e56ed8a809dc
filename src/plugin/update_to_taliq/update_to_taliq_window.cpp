/*
 * Asks for confirmation before the synchronisation is ended, then calls the handler given to Show.
 * Show, Current and OnFinalMessage work on one static slot for the open window. Clicks reach
 * OnNotify by control name; the update button leads to a message box, and a yes there closes this
 * window before the handler runs.
 */
#include "plugin/update_to_taliq/update_to_taliq_window.h"

#include "common/base/statistic/statistic_event.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/ui/single_window.h"

namespace taliq::ui {
namespace {

// Returned by reference so that the single-window helpers can change the one shared pointer.
std::shared_ptr<UpdateToTaliqWindow>& UpdateToTaliqWindowSlot() {
    static std::shared_ptr<UpdateToTaliqWindow> slot;
    return slot;
}

}  // namespace

UpdateToTaliqWindow::UpdateToTaliqWindow(std::function<void(bool)> on_confirmed, StatisticRecorder statistics)
    : Window(WindowSpec{kClassName, kLayout, kTitle}),
      on_confirmed_(std::move(on_confirmed)),
      statistics_(std::move(statistics)) {}

std::shared_ptr<UpdateToTaliqWindow> UpdateToTaliqWindow::Show(std::function<void(bool)> on_confirmed,
                                                               StatisticRecorder statistics) {
    // The factory borrows both arguments and moves them out, so it must run before Show returns
    // and at most once.
    return ShowSingleWindow(UpdateToTaliqWindowSlot(), [&] {
        return std::make_shared<UpdateToTaliqWindow>(std::move(on_confirmed), std::move(statistics));
    });
}

std::shared_ptr<UpdateToTaliqWindow> UpdateToTaliqWindow::Current() { return UpdateToTaliqWindowSlot(); }

void UpdateToTaliqWindow::OnNotify(const Notification& notification) {
    if (notification.type != "click") {
        return;
    }
    if (notification.sender == "CancelBtn") {
        Close();
    } else if (notification.sender == "UpdateButton") {
        OnUpdateClicked();
    }
}

void UpdateToTaliqWindow::OnUpdateClicked() {
    // Keeps the window alive to the end of this method, even if the slot lets go of it during the
    // message box or Close.
    auto self = shared_from_this();
    // Counted on the click, before the question, so a declined one counts too. The recorder may be
    // empty.
    if (statistics_) {
        statistics_(logic::statistic_event::kUpdateToTaliqConfirmCorp, 0);
    }
    const int answer = MessageBoxWindow::Show(self, "提示", "确定要终止KELTO与Taliq的同步？", "确定", "取消",
                                              MessageBoxWindow::kIconNone, MessageBoxWindow::kFocusOk);
    // The window may have gone while the box was open, so the answer alone does not decide.
    if (answer != 1 || !exists()) {
        return;
    }
    if (statistics_) {
        statistics_(logic::statistic_event::kUpdateToTaliqSuccessCorp, 0);
    }
    auto handler = on_confirmed_;
    Hide();
    Close();
    if (handler) {
        handler(false);
    }
}

void UpdateToTaliqWindow::OnFinalMessage() { DropSingleWindow(UpdateToTaliqWindowSlot(), this); }

}  // namespace taliq::ui
