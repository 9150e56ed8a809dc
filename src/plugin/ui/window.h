#pragma once

// A window of the wizard: a class name, a layout file and a title. Subclasses
// react to notifications ("windowinit" once before the window is first shown,
// "click" for buttons), to window messages (sent or posted, also private ones
// from kWmUser up) and to their timers. Main thread only; posts may come from
// any thread through PostToWindow.
//
// The object is owned by shared pointers; while a window exists the kit keeps
// it alive, and OnFinalMessage runs once when it is gone, so a subclass can
// drop its process-wide reference there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/ui/backend.h"
#include "plugin/ui/control.h"
#include "plugin/ui/geometry.h"

namespace zaf {
class Timer;
}

namespace taliq::ui {

// Window message ids the kit itself sends.
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmUser = 0x0400;
// A pop-up menu item was chosen; the lparam points to a MenuClick.
inline constexpr std::uint32_t kWmMenuClick = kWmUser + 121;

struct MenuClick {
    std::string item;
};

// A key went down (kWmKeyDown; the lparam points to it).
struct KeyDown {
    std::string key;
    bool control = false;
    bool shift = false;
    bool alt = false;
    // Set by a handler that swallows the key.
    bool swallowed = false;
};

struct Notification {
    std::string type;    // "windowinit", "click", "selectchanged", "textchanged"
    std::string sender;  // control name; empty for "windowinit"
};

struct WindowSpec {
    std::string class_name;
    std::filesystem::path layout;  // relative to the resource folder
    std::string title;
};

// The folder layouts and pictures are read from ("res" beside the program).
void SetResourceDir(const std::filesystem::path& folder);
const std::filesystem::path& ResourceDir();

// Runs (as a posted task) each time a window starts to run modally; for tests
// that drive modal windows on a real backend. Empty: nothing.
void SetModalStartHook(std::function<void(Window&)> hook);

// Gets every message a window handles, after the window itself; `handled`
// says whether someone before took it.
using MessageFilter = std::function<std::intptr_t(std::uint32_t message, std::uintptr_t wparam,
                                                  std::intptr_t lparam, bool& handled)>;

class Window : public std::enable_shared_from_this<Window>, private WindowEvents {
public:
    explicit Window(WindowSpec spec);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const WindowSpec& spec() const { return spec_; }
    const std::string& title() const { return title_; }

    // Builds the window from its layout (hidden) and sends kWmCreate; false
    // when the layout could not be built (logged). The title is the WindowSpec's
    // unless `title` is given.
    bool Create(Window* parent, const std::string* title = nullptr);
    bool exists() const { return peer_ != nullptr; }

    // The first Show sends "windowinit" before anything is on screen.
    void Show(bool focus = true);
    void Hide();
    bool visible() const;
    // Closes and destroys the window; safe from its own handlers.
    void Close();
    // Shows the window and runs the loop until it is closed.
    void ShowModal();

    void Resize(Size size);
    void Move(Point top_left);
    void Center();
    Rect ScreenRect() const;
    void Minimize();
    void Restore();
    bool minimized() const;
    void BringToTop();

    // The backend's window object (for the backend's own use).
    void* native_handle() const;
    // The backend's object of a control, to hold native children (a browser's
    // view); nullptr where the backend has none.
    void* native_control(const std::string& name) const;

    Control* Find(const std::string& name);
    const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }
    Control* focused() const { return focused_; }

    // Window messages: Send runs now, Post in a later turn of the loop (any
    // thread; dropped when the window is gone by then).
    std::intptr_t SendMessage(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
    void PostMessage(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
    void AddMessageFilter(const void* owner, MessageFilter filter);
    void RemoveMessageFilter(const void* owner);

    // Per-window timers: SetTimer (re)arms id; OnTimer runs until KillTimer.
    void SetTimer(std::uint32_t id, std::chrono::milliseconds period);
    void KillTimer(std::uint32_t id);
    bool HasTimer(std::uint32_t id) const { return timers_.count(id) != 0; }

    // Text measured with a control's font (nullptr: the window's).
    Size MeasureText(const Control* control, const std::string& text, int max_width, int max_height,
                     bool wrap);

    // Native events, also injected by the headless backend.
    void Click(const std::string& control) { OnNativeClick(control); }
    void RequestClose() { OnNativeCloseRequest(); }
    bool PressKey(const KeyDown& key) { return OnNativeKeyDown(key.key, key.control, key.shift, key.alt); }

protected:
    // After the controls exist (kWmCreate).
    virtual void OnCreate() {}
    virtual void OnNotify(const Notification& notification) { (void)notification; }
    virtual std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t lparam, bool& handled);
    virtual void OnTimer(std::uint32_t id) { (void)id; }
    // The title bar's close: true lets it close.
    virtual bool OnCloseRequest() { return true; }
    // The window is gone; the last thing the kit does with this object.
    virtual void OnFinalMessage() {}

private:
    void OnNativeClick(const std::string& control) override;
    void OnNativeToggle(const std::string& control, bool checked) override;
    void OnNativeTextChanged(const std::string& control, const std::string& text) override;
    void OnNativeCloseRequest() override;
    bool OnNativeKeyDown(const std::string& key, bool control, bool shift, bool alt) override;
    void Notify(const Notification& notification);

    WindowSpec spec_;
    std::string title_;
    std::unique_ptr<WindowPeer> peer_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<std::string, Control*> by_name_;
    Control* focused_ = nullptr;
    bool initialized_ = false;
    bool closing_ = false;
    std::vector<std::pair<const void*, MessageFilter>> filters_;
    std::map<std::uint32_t, std::unique_ptr<zaf::Timer>> timers_;
    std::shared_ptr<Window> keep_alive_;
};

}  // namespace taliq::ui
