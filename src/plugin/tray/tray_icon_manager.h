#pragma once

// The wizard's tray icon: added with the main window, a click brings the main
// window back, a right click opens a menu (open the main panel, exit) just
// above the cursor. The main window's messages reach it through the window's
// message filter, after the window's own handling. Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>

#include "plugin/ui/backend.h"
#include "plugin/ui/window.h"

namespace zaf {
class Timer;
}

namespace taliq::ui {

struct TrayIconOptions {
    // A refused icon is tried once more after this pause.
    std::chrono::milliseconds retry_delay{100};
    // While the pointer hovers, how often it is checked for having left.
    std::chrono::milliseconds hover_check{1000};
};

// Hover tracking for the icon: the first move reports a hover; a later check
// that finds the pointer elsewhere reports the leave.
class TrayHoverTracker {
public:
    TrayHoverTracker(std::chrono::milliseconds check, std::function<void(TrayMouse)> report);
    ~TrayHoverTracker();
    void OnMouseMove(Point cursor);
    bool tracking() const { return tracking_; }

private:
    void Check();

    std::function<void(TrayMouse)> report_;
    Point last_;
    bool tracking_ = false;
    std::unique_ptr<zaf::Timer> timer_;
};

class TrayIconManager : public std::enable_shared_from_this<TrayIconManager> {
public:
    static constexpr std::uint32_t kTrayMessage = kWmUser + 2000;  // 3024
    static constexpr const char* kTip = "KELTOTaliq插件";
    static constexpr const char* kIcon = "skin/common/tray_icon.png";
    static constexpr const char* kShowMainWindowItem = "MenuItem_ShowMainWindow";
    static constexpr const char* kExitItem = "MenuItem_Exit";
    // The menu opens upwards from this far above the cursor.
    static constexpr int kMenuLift = 9;

    // The process-wide manager, made on first use.
    static std::shared_ptr<TrayIconManager> Instance();
    // Drops the process-wide manager (tests; the program's end).
    static void Reset(TrayIconOptions options = {});

    explicit TrayIconManager(TrayIconOptions options = {});
    ~TrayIconManager();

    // Does nothing without a window; otherwise shows the icon and follows the
    // window's messages.
    void AddIcon(const std::shared_ptr<Window>& main_window);
    void RemoveIcon();
    bool shown() const;

    std::intptr_t HandleMessage(std::uint32_t message, std::intptr_t lparam, bool& handled);
    void ShowMainWindow();
    void ShowMenu();

private:
    void TryAdd(bool retry_on_failure);

    TrayIconOptions options_;
    std::weak_ptr<Window> window_;
    std::unique_ptr<TrayPeer> tray_;
    std::unique_ptr<TrayHoverTracker> hover_;
    std::unique_ptr<zaf::Timer> retry_;
};

}  // namespace taliq::ui
