/*
 * Keeps the wizard's tray icon and turns what the mouse does on it into window messages. The
 * tray's callback sends kTrayMessage to the main window, and a message filter installed there
 * brings it back to HandleMessage, which shows the window or the menu. Hovering is worked out from
 * moves and a timer, since leaving is found by comparing cursor positions. The manager is one
 * shared object made on demand, holds the window weakly and lets go of it when the window is
 * destroyed.
 */
#include "plugin/tray/tray_icon_manager.h"

#include "plugin/ui/menu.h"
#include "plugin/ui/timer.h"

namespace taliq::ui {
namespace {

std::shared_ptr<TrayIconManager>& TrayIconManagerSlot() {
    static std::shared_ptr<TrayIconManager> slot;
    return slot;
}

TrayIconOptions& SlotOptions() {
    static TrayIconOptions options;
    return options;
}

}  // namespace

TrayHoverTracker::TrayHoverTracker(std::chrono::milliseconds check, std::function<void(TrayMouse)> report)
    : report_(std::move(report)), timer_(std::make_unique<zaf::Timer>(check)) {
    // The timer belongs to the tracker and goes with it, so the captured pointer does not outlive
    // its object.
    timer_->SetCallback([this](zaf::Timer&) { Check(); });
}

TrayHoverTracker::~TrayHoverTracker() = default;

// Only the first move reports a hover and starts the timer; later ones just record the position.
void TrayHoverTracker::OnMouseMove(Point cursor) {
    last_ = cursor;
    if (!tracking_) {
        tracking_ = true;
        report_(TrayMouse::kHover);
        timer_->Start();
    }
}

void TrayHoverTracker::Check() {
    // A cursor away from the last recorded move has left the icon. With (100, 10) recorded, a
    // cursor still there keeps the hover, while (300, 200) ends it. The next move on the icon
    // starts a new one.
    if (tracking_ && CurrentBackend().CursorPosition() != last_) {
        tracking_ = false;
        timer_->Stop();
        report_(TrayMouse::kLeave);
    }
}

std::shared_ptr<TrayIconManager> TrayIconManager::Instance() {
    if (!TrayIconManagerSlot()) {
        TrayIconManagerSlot() = std::make_shared<TrayIconManager>(SlotOptions());
    }
    return TrayIconManagerSlot();
}

// The next Instance call builds a new manager with these options.
void TrayIconManager::Reset(TrayIconOptions options) {
    TrayIconManagerSlot().reset();
    SlotOptions() = options;
}

TrayIconManager::TrayIconManager(TrayIconOptions options) : options_(options) {}

TrayIconManager::~TrayIconManager() {
    // The filter captures a bare this, so it must not stay on a window that outlives the manager.
    if (auto window = window_.lock()) {
        window->RemoveMessageFilter(this);
    }
}

void TrayIconManager::AddIcon(const std::shared_ptr<Window>& main_window) {
    if (!main_window || !main_window->exists()) {
        return;
    }
    window_ = main_window;
    std::weak_ptr<Window> weak_window = main_window;
    if (!tray_) {
        tray_ = CurrentBackend().CreateTray([weak_window](TrayMouse mouse) {
            if (auto window = weak_window.lock(); window && window->exists()) {
                window->SendMessage(kTrayMessage, 0, static_cast<std::intptr_t>(mouse));
            }
        });
    }
    // Removing first leaves one filter however often the icon is added; two would act twice on
    // each click.
    main_window->RemoveMessageFilter(this);
    main_window->AddMessageFilter(this, [this](std::uint32_t message, std::uintptr_t, std::intptr_t lparam,
                                               bool& handled) { return HandleMessage(message, lparam, handled); });
    // Posted, not sent: the hover report is raised while HandleMessage is still working on a move,
    // so it waits for a later turn of the loop.
    hover_ = std::make_unique<TrayHoverTracker>(options_.hover_check, [weak_window](TrayMouse mouse) {
        if (auto window = weak_window.lock(); window && window->exists()) {
            window->PostMessage(kTrayMessage, 1, static_cast<std::intptr_t>(mouse));
        }
    });
    TryAdd(true);
}

// Makes at most one delayed second try. That try passes false and returns before retry_ is
// assigned, so the timer is not replaced inside its own callback.
void TrayIconManager::TryAdd(bool retry_on_failure) {
    if (!tray_ || tray_->Add(ResourceDir() / kIcon, kTip) || !retry_on_failure) {
        return;
    }
    retry_ = std::make_unique<zaf::Timer>(options_.retry_delay);
    retry_->SetCallback([this](zaf::Timer& timer) {
        timer.Stop();
        TryAdd(false);
    });
    retry_->Start();
}

void TrayIconManager::RemoveIcon() {
    // The retry goes first, or a pending one could put the icon back. The tray object is kept for
    // a later AddIcon.
    retry_.reset();
    hover_.reset();
    if (tray_) {
        tray_->Remove();
    }
    if (auto window = window_.lock()) {
        window->RemoveMessageFilter(this);
    }
    window_.reset();
}

bool TrayIconManager::shown() const { return tray_ && tray_->IsShown(); }

std::intptr_t TrayIconManager::HandleMessage(std::uint32_t message, std::intptr_t lparam, bool& handled) {
    if (message == kTrayMessage) {
        switch (static_cast<TrayMouse>(lparam)) {
            case TrayMouse::kMove:
                if (hover_) {
                    hover_->OnMouseMove(CurrentBackend().CursorPosition());
                }
                break;
            case TrayMouse::kLeftDown:
            case TrayMouse::kLeftDoubleClick:
                ShowMainWindow();
                break;
            case TrayMouse::kRightDown:
                ShowMenu();
                break;
            default:
                break;
        }
    } else if (message == kWmDestroy) {
        // The window is going: its filter list goes with it.
        retry_.reset();
        hover_.reset();
        if (tray_) {
            tray_->Remove();
        }
        window_.reset();
    } else if (message == kWmMenuClick && !handled) {
        // Claimed up front and given back below when the item is not one of the tray menu's, so
        // others can still handle it.
        handled = true;
        const auto* click = reinterpret_cast<const MenuClick*>(lparam);
        if (click && click->item == kShowMainWindowItem) {
            ShowMainWindow();
        } else if (click && click->item == kExitItem) {
            if (auto window = window_.lock()) {
                // Posted, so closing begins after the menu's message has been dealt with.
                window->PostMessage(kWmClose);
            }
        } else {
            handled = false;
        }
    }
    return 0;
}

void TrayIconManager::ShowMainWindow() {
    auto window = window_.lock();
    if (!window || !window->exists()) {
        return;
    }
    if (window->minimized()) {
        window->Restore();
    } else {
        window->Show(true);
    }
    window->BringToTop();
}

void TrayIconManager::ShowMenu() {
    auto window = window_.lock();
    if (!window || !window->exists()) {
        return;
    }
    // Taken when the menu opens; the anchor is raised by kMenuLift and the menu opens upwards from
    // it, clear of the cursor.
    Point at = CurrentBackend().CursorPosition();
    at.y -= kMenuLift;
    Menu menu;
    menu.Add(MakeMenuItem(kShowMainWindowItem, "打开主面板"));
    menu.Add(MakeMenuItem(kExitItem, "退出"));
    menu.Show(window, at, kMenuOpensUp);
}

}  // namespace taliq::ui
