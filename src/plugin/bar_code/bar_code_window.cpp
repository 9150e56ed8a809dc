/*
 * Keeps one QR-code pop-up in a static slot, and creates a window only when the slot is empty or
 * its window no longer exists. The window hosts a browser area, which gets first look at window
 * messages, and a backend mouse filter that closes it on outside events. OnFinalMessage undoes
 * both the filter and the slot.
 */
#include "plugin/bar_code/bar_code_window.h"

#include "plugin/ui/single_window.h"

namespace taliq::ui {
namespace {

std::shared_ptr<CBarCodeWindow>& BarCodeSlot() {
    static std::shared_ptr<CBarCodeWindow> slot;
    return slot;
}

}  // namespace

// An empty address loads about:blank, so the browser area gets a page to start with in either
// case.
CBarCodeWindow::CBarCodeWindow(std::string url, std::string link)
    : Window(WindowSpec{kClassName, kLayout, ""}),
      link_(std::move(link)),
      browser_(*this, url.empty() ? std::string("about:blank") : std::move(url),
               SideBrowserTexts{"Create Bar Code Browser Finish", "Show Bar Code Browser Load Start ",
                                "Show Bar Code Browser Load End "},
               SideBrowserMessages{kLoadStarted, kLoadEnded, kLoadFailed}) {}

std::shared_ptr<CBarCodeWindow> ShowBarCodeWindow(const std::shared_ptr<Window>& parent, const std::string& url,
                                                  const std::string& link, std::function<void()> on_link_copied,
                                                  Point top_left) {
    auto& slot = BarCodeSlot();
    if (!slot || !slot->exists()) {
        auto window = std::make_shared<CBarCodeWindow>(url, link);
        const std::string no_title;
        if (!window->Create(parent.get(), &no_title)) {
            return nullptr;
        }
        // Stored only after Create succeeded, so a failed window never reaches the slot.
        slot = window;
    }
    // Set on a reused window too, so the latest caller's callback replaces the earlier one.
    slot->on_link_copied_ = std::move(on_link_copied);
    slot->Move(top_left);
    slot->Show(true);
    return slot;
}

std::shared_ptr<CBarCodeWindow> CurrentBarCodeWindow() { return BarCodeSlot(); }

void CBarCodeWindow::OnCreate() {
    if (Control* edit = Find("link_text_edit")) {
        edit->SetText(link_);
    }
    browser_.Start();
    // The filter holds only a weak reference; a shared one would keep the window alive for as long
    // as the filter is registered.
    std::weak_ptr<Window> weak = weak_from_this();
    mouse_filter_ = CurrentBackend().AddMouseFilter([weak](const MouseEvent& event) {
        auto window = weak.lock();
        if (window && window->exists() && !window->ScreenRect().Contains(event.screen)) {
            window->Close();
        }
    });
}

void CBarCodeWindow::OnNotify(const Notification& notification) {
    if (notification.type == "click" && notification.sender == "copy_link_button") {
        // The callback may be empty, and it is skipped when the copy fails.
        if (CopyTextToClipboard(link_) && on_link_copied_) {
            on_link_copied_();
        }
    }
}

std::intptr_t CBarCodeWindow::HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                            bool& handled) {
    if (browser_.HandleMessage(message)) {
        handled = true;
        return 0;
    }
    return Window::HandleMessage(message, wparam, lparam, handled);
}

void CBarCodeWindow::OnFinalMessage() {
    // Zero means no filter is registered; resetting it prevents a second removal.
    if (mouse_filter_ != 0) {
        CurrentBackend().RemoveMouseFilter(mouse_filter_);
        mouse_filter_ = 0;
    }
    DropSingleWindow(BarCodeSlot(), this);
}

}  // namespace taliq::ui
