#pragma once

// The window kit without a display, for tests: windows exist as their layouts'
// controls, events are injected by name, text has fixed metrics, and what would
// reach the desktop (shell-open, clipboard, tray, menus) is recorded.
// Timers run on the timer scheduler the test installs (FakeTimerScheduler).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "plugin/ui/backend.h"

namespace taliq::ui {

// Fixed text metrics: every character below U+0800 is `narrow` wide, others
// `wide`; lines are `line_height` high; lines break at blanks, or anywhere
// in a run without blanks when a word does not fit.
struct HeadlessMetrics {
    int narrow = 8;
    int wide = 16;
    int line_height = 20;
};

class HeadlessWindowPeer;

class HeadlessBackend : public Backend {
public:
    explicit HeadlessBackend(HeadlessMetrics metrics = {}, Size screen = {1920, 1080});

    std::unique_ptr<WindowPeer> CreateWindowPeer(WindowEvents& events, const Layout& layout,
                                                 const std::filesystem::path& file, Window* parent,
                                                 std::string& error) override;
    void Post(std::function<void()> task) override;
    void RunUntil(const std::function<bool()>& done) override;
    void OnModalStart(Window& window) override;
    std::unique_ptr<TrayPeer> CreateTray(std::function<void(TrayMouse)> on_mouse) override;
    void ShowMenu(const std::vector<MenuItemSpec>& items, Point at, MenuAlignment alignment,
                  std::function<void(const std::string&)> on_click) override;
    bool SetClipboardText(const std::string& text) override;
    std::optional<std::string> ClipboardText() override;
    Point CursorPosition() override { return cursor; }
    Size ScreenSize() override { return screen_; }
    std::uint64_t AddMouseFilter(std::function<void(const MouseEvent&)> filter) override;
    void RemoveMouseFilter(std::uint64_t id) override;
    bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) override;

    // Runs the posted tasks, also those they post; returns how many ran.
    int RunPending();

    // Called (as a posted task) when a window starts to run modally.
    std::function<void(Window&)> modal_script;
    // How long a modal run with nothing to do waits for another thread's post
    // before it gives up and closes the window (a test without a script).
    std::chrono::milliseconds modal_idle_limit{10000};

    // Tray: Add fails this many more times; the last tray's events.
    int tray_add_failures = 0;
    int tray_add_calls = 0;
    bool tray_shown = false;
    std::string tray_tip;
    std::function<void(TrayMouse)> tray_mouse;

    struct ShownMenu {
        std::vector<MenuItemSpec> items;
        Point at;
        bool upwards = false;
        bool leftwards = false;
        std::function<void(const std::string&)> on_click;
    };
    std::optional<ShownMenu> last_menu;
    // Chooses an item of the last menu; false when no menu has it enabled.
    bool ChooseMenuItem(const std::string& name);

    bool clipboard_fails = false;
    std::optional<std::string> clipboard;
    std::vector<std::vector<std::string>> spawned;
    bool spawn_fails = false;
    Point cursor;

    // A button-up at a screen point, as the mouse would report it.
    void ReleaseMouse(Point at, MouseButtonUp button = MouseButtonUp::kLeft);

    const HeadlessMetrics& metrics() const { return metrics_; }

private:
    HeadlessMetrics metrics_;
    Size screen_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::uint64_t next_filter_ = 1;
    std::map<std::uint64_t, std::function<void(const MouseEvent&)>> filters_;
    Point next_position_{40, 40};
};

// Lays `text` out with the fixed metrics.
Size MeasureHeadless(const HeadlessMetrics& metrics, const std::string& text, int max_width, int max_height,
                     bool wrap);

}  // namespace taliq::ui
