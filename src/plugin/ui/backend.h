#pragma once

// What a window-kit backend provides. The windows never see this layer: they
// use Window, Control, Menu and the kit's free functions, which call the
// backend installed for the process (SetBackend). Main thread only, except
// Post.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/ui/geometry.h"
#include "plugin/ui/layout.h"

namespace taliq::ui {

class Control;
class Window;

// What changed on a control; the native side reads the new value from it.
enum class ControlField { kText, kVisible, kEnabled, kChecked, kImage, kFocus, kPlace, kPlaying, kButtonImages };

// Native events a window peer reports to its window.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void OnNativeClick(const std::string& control) = 0;
    virtual void OnNativeToggle(const std::string& control, bool checked) = 0;
    virtual void OnNativeTextChanged(const std::string& control, const std::string& text) = 0;
    // The title bar's close button or the system menu's close.
    virtual void OnNativeCloseRequest() = 0;
    // A key went down in the window: its name as GDK names keys ("d",
    // "Return", "space") and the modifiers held. True: the window swallowed
    // it (the focused control does not get it).
    virtual bool OnNativeKeyDown(const std::string& key, bool control, bool shift, bool alt) {
        (void)key, (void)control, (void)shift, (void)alt;
        return false;
    }
};

class WindowPeer {
public:
    virtual ~WindowPeer() = default;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void Show(bool focus) = 0;
    virtual void Hide() = 0;
    virtual bool IsVisible() const = 0;
    virtual void Resize(Size size) = 0;
    virtual void Move(Point top_left) = 0;
    // Screen rectangle of the whole window.
    virtual Rect ScreenRect() const = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    virtual bool IsMinimized() const = 0;
    virtual void BringToTop() = 0;
    virtual void ControlChanged(const Control& control, ControlField field) = 0;
    // Text laid out with the control's font; `wrap` breaks lines at `max_width`.
    virtual Size MeasureText(const Control* control, const std::string& text, int max_width,
                             int max_height, bool wrap) = 0;
    // A modal window keeps the user to itself (its owner stays inactive).
    virtual void SetModal(bool modal) { (void)modal; }
    // The backend's own window object; nullptr where there is none.
    virtual void* native() const { return nullptr; }
    // The backend's object of the control `name` (a GtkWidget), where native
    // children such as a browser's view go; nullptr where there is none.
    virtual void* NativeControl(const std::string& name) const {
        (void)name;
        return nullptr;
    }
    // Called once, before the window object goes away.
    virtual void Destroy() = 0;
};

struct MenuItemSpec {
    std::string name;
    std::string text;
    bool enabled = true;
    // A small picture drawn at the right of the text.
    bool show_right_icon = false;
    std::filesystem::path right_icon;
    Size right_icon_size{16, 16};
    Point right_icon_offset;
};

// Which corner of a pop-up menu lies at the point it opens from; by default
// its top-left (the menu opens down and to the right).
struct MenuAlignment {
    bool upwards = false;    // its bottom edge at the point
    bool leftwards = false;  // its right edge at the point
};
inline constexpr MenuAlignment kMenuOpensUp{true, false};
inline constexpr MenuAlignment kMenuOpensUpAndLeft{true, true};

inline MenuItemSpec MakeMenuItem(std::string name, std::string text) {
    MenuItemSpec item;
    item.name = std::move(name);
    item.text = std::move(text);
    return item;
}

// Mouse events of the tray icon, as the window messages that carry them.
enum class TrayMouse : std::intptr_t {
    kMove = 0x0200,
    kLeftDown = 0x0201,
    kLeftDoubleClick = 0x0203,
    kRightDown = 0x0204,
    kHover = 0x02A1,
    kLeave = 0x02A3,
};

class TrayPeer {
public:
    virtual ~TrayPeer() = default;
    // False when the desktop refused the icon.
    virtual bool Add(const std::filesystem::path& icon, const std::string& tip) = 0;
    virtual void Remove() = 0;
    virtual bool IsShown() const = 0;
};

enum class MouseButtonUp { kLeft, kRight };

struct MouseEvent {
    MouseButtonUp button = MouseButtonUp::kLeft;
    Point screen;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Nullptr (and `error`) when the layout cannot be built.
    virtual std::unique_ptr<WindowPeer> CreateWindowPeer(WindowEvents& events, const Layout& layout,
                                                         const std::filesystem::path& file,
                                                         Window* parent, std::string& error) = 0;

    // Runs `task` on the main thread in a later turn of its loop, after the
    // tasks posted before it. Any thread.
    virtual void Post(std::function<void()> task) = 0;
    // Runs the loop (posts, timers, native events) until `done` answers true;
    // nests inside a running loop.
    virtual void RunUntil(const std::function<bool()>& done) = 0;
    // A window is about to run modally (the headless backend runs its script).
    virtual void OnModalStart(Window& window) { (void)window; }

    virtual std::unique_ptr<TrayPeer> CreateTray(std::function<void(TrayMouse)> on_mouse) = 0;

    // Shows a pop-up menu with the corner `alignment` names at `at`;
    // `on_click` gets the chosen item's name.
    virtual void ShowMenu(const std::vector<MenuItemSpec>& items, Point at, MenuAlignment alignment,
                          std::function<void(const std::string&)> on_click) = 0;

    // True only when the clipboard now holds `text`.
    virtual bool SetClipboardText(const std::string& text) = 0;
    virtual std::optional<std::string> ClipboardText() = 0;

    virtual Point CursorPosition() = 0;
    virtual Size ScreenSize() = 0;

    // Button-up events of the whole program, wherever the pointer is.
    virtual std::uint64_t AddMouseFilter(std::function<void(const MouseEvent&)> filter) = 0;
    virtual void RemoveMouseFilter(std::uint64_t id) = 0;

    // Starts a program by argument vector with exactly `env`; false when it
    // could not be started.
    virtual bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) = 0;
};

void SetBackend(std::shared_ptr<Backend> backend);
// The installed backend; the process must have installed one.
Backend& CurrentBackend();
bool HasBackend();

}  // namespace taliq::ui
