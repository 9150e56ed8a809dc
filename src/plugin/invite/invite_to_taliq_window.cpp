/*
 * Shows the invite page in an embedded browser area and copies the invite link on request. The
 * window starts the browser when it is created and offers it each message before the base class. A
 * click on the copy button shows the tip and starts a timer, whose tick hides the tip again. One
 * shared slot holds the open window.
 */
#include "plugin/invite/invite_to_taliq_window.h"

#include "plugin/ui/single_window.h"

namespace taliq::ui {
namespace {

// The slot starts out empty, so Current returns null until a window has been shown. Its shared_ptr
// keeps the window alive even when the caller of Show drops the result.
std::shared_ptr<InviteToTaliqWindow>& InviteToTaliqWindowSlot() {
    static std::shared_ptr<InviteToTaliqWindow> slot;
    return slot;
}

}  // namespace

InviteToTaliqWindow::InviteToTaliqWindow(std::string url, std::string link, InviteWindowOptions options)
    : Window(WindowSpec{kClassName, kLayout, kTitle}),
      link_(std::move(link)),
      options_(options),
      browser_(*this, std::move(url),
               SideBrowserTexts{"Create Invite QRCode Browser Finish", "Show Invite QRCode Browser Load Start ",
                                "Show Invite QRCode Browser Load End "},
               SideBrowserMessages{kLoadStarted, kLoadEnded, kLoadFailed}) {}

std::shared_ptr<InviteToTaliqWindow> InviteToTaliqWindow::Show(const std::string& url, const std::string& link,
                                                               InviteWindowOptions options) {
    return ShowSingleWindow(InviteToTaliqWindowSlot(), [&] { return std::make_shared<InviteToTaliqWindow>(url, link, options); });
}

std::shared_ptr<InviteToTaliqWindow> InviteToTaliqWindow::Current() { return InviteToTaliqWindowSlot(); }

void InviteToTaliqWindow::OnCreate() { browser_.Start(); }

void InviteToTaliqWindow::OnNotify(const Notification& notification) {
    if (notification.type == "click" && notification.sender == "copy_link_button") {
        // The tip confirms a copy that happened, nothing else.
        if (!CopyTextToClipboard(link_)) {
            return;
        }
        // Find may return null; a layout without this control still copies the link and merely
        // shows no tip.
        if (Control* tip = Find("tips_layout")) {
            tip->SetVisible(true);
        }
        SetTimer(kTipTimer, options_.tip_time);
    }
}

std::intptr_t InviteToTaliqWindow::HandleMessage(std::uint32_t message, std::uintptr_t wparam,
                                                 std::intptr_t lparam, bool& handled) {
    // A message the browser area takes ends here with result 0; the rest go on to Window.
    if (browser_.HandleMessage(message)) {
        handled = true;
        return 0;
    }
    return Window::HandleMessage(message, wparam, lparam, handled);
}

void InviteToTaliqWindow::OnTimer(std::uint32_t id) {
    if (id == kTipTimer) {
        // Stopped at its first tick, so each showing of the tip is hidden once.
        KillTimer(kTipTimer);
        if (Control* tip = Find("tips_layout")) {
            tip->SetVisible(false);
        }
    }
}

void InviteToTaliqWindow::OnFinalMessage() { DropSingleWindow(InviteToTaliqWindowSlot(), this); }

}  // namespace taliq::ui
