/*
 * Ties one backend window, the peer, to its controls, messages and timers. Create loads the
 * layout, builds the controls and then the peer, whose presence is what exists() reports. Native
 * events come back through the OnNative methods, which update the control and call OnNotify, or go
 * through SendMessage to HandleMessage and on to the filters. Close takes everything down in a
 * fixed order and ends with OnFinalMessage. SendMessage, Notify, Show and Close hold a shared
 * reference while handlers run, because a handler may drop the last other one.
 */
#include "plugin/ui/window.h"

#include "common/base/log/log.h"
#include "plugin/ui/single_window.h"
#include "plugin/ui/timer.h"

namespace taliq::ui {
namespace {

// Empty until SetResourceDir is called; until then layouts are looked up relative to the working
// directory.
std::filesystem::path& ResourceFolder() {
    static std::filesystem::path folder;
    return folder;
}

std::function<void(Window&)>& ModalStartHook() {
    static std::function<void(Window&)> hook;
    return hook;
}

}  // namespace

void SetModalStartHook(std::function<void(Window&)> hook) { ModalStartHook() = std::move(hook); }

void SetResourceDir(const std::filesystem::path& folder) { ResourceFolder() = folder; }
const std::filesystem::path& ResourceDir() { return ResourceFolder(); }

Window::Window(WindowSpec spec) : spec_(std::move(spec)), title_(spec_.title) {}

Window::~Window() {
    // Timers go first: their callbacks hold a bare this and send messages to the window.
    timers_.clear();
    if (peer_) {
        peer_->Destroy();
    }
}

bool Window::Create(Window* parent, const std::string* title) {
    // Calling Create on an existing window changes nothing, its title included.
    if (peer_) {
        return true;
    }
    const auto file = ResourceDir() / spec_.layout;
    std::string error;
    auto layout = LoadLayout(file, error);
    if (layout) {
        controls_.clear();
        by_name_.clear();
        const auto folder = file.parent_path();
        for (const auto& object : layout->controls) {
            auto control = std::make_unique<Control>(object, folder);
            // With duplicate names the last control wins here, though each stays in controls_.
            by_name_[control->name()] = control.get();
            controls_.push_back(std::move(control));
        }
        peer_ = CurrentBackend().CreateWindowPeer(*this, *layout, file, parent, error);
    }
    // Covers both a layout that failed to load and a backend that made no peer; controls already
    // built are dropped.
    if (!peer_) {
        base::LogRecord("AuthorTaliq") << "[Window] Create failed. Class: " << spec_.class_name
                                       << ", Error: " << error << ".";
        controls_.clear();
        by_name_.clear();
        return false;
    }
    if (title) {
        title_ = *title;
    }
    peer_->SetTitle(title_);
    for (auto& control : controls_) {
        control->Attach(peer_.get(), [this](Control& target) {
            // Cleared before the new flag is set, so refocusing the same control leaves its flag
            // on.
            if (focused_) {
                focused_->SetFocusedFlag(false);
            }
            focused_ = &target;
            target.SetFocusedFlag(true);
        });
        // Pictures are named relative to their layout's folder.
        if (!control->image().empty()) {
            peer_->ControlChanged(*control, ControlField::kImage);
        }
    }
    // A deliberate cycle: the window owns itself until Close resets this. shared_from_this throws
    // unless a shared pointer already owns the object, so a window cannot live on the stack.
    keep_alive_ = shared_from_this();
    SendMessage(kWmCreate);
    OnCreate();
    return true;
}

void Window::Show(bool focus) {
    if (!peer_) {
        return;
    }
    auto self = shared_from_this();
    if (!initialized_) {
        // Set before the notification, so a Show called from its handler does not send it again.
        initialized_ = true;
        Notify(Notification{"windowinit", ""});
        // The windowinit handler may have closed the window.
        if (!peer_) {
            return;
        }
    }
    peer_->Show(focus);
}

void Window::Hide() {
    if (peer_) {
        peer_->Hide();
    }
}

bool Window::visible() const { return peer_ && peer_->IsVisible(); }

void Window::Close() {
    if (!peer_ || closing_) {
        return;
    }
    // Blocks a nested Close and makes HandleMessage let the kWmClose sent below pass instead of
    // asking OnCloseRequest again.
    closing_ = true;
    auto self = shared_from_this();
    // Both messages go out while the peer, controls and filters still exist; timers and control
    // callbacks are cut off before the peer goes.
    SendMessage(kWmClose);
    SendMessage(kWmDestroy);
    timers_.clear();
    for (auto& control : controls_) {
        control->Stop();
        control->Attach(nullptr, nullptr);
    }
    peer_->Destroy();
    // exists() turns false here, which is what ends the loop in ShowModal.
    peer_.reset();
    filters_.clear();
    // Ends the self-ownership; self keeps the object alive through OnFinalMessage, where a
    // subclass may drop its own reference.
    keep_alive_.reset();
    OnFinalMessage();
}

void Window::ShowModal() {
    if (!peer_) {
        return;
    }
    auto self = shared_from_this();
    peer_->SetModal(true);
    Show(true);
    CurrentBackend().OnModalStart(*this);
    if (auto hook = ModalStartHook()) {
        std::weak_ptr<Window> weak = self;
        CurrentBackend().Post([weak, hook] {
            if (auto window = weak.lock(); window && window->exists()) {
                hook(*window);
            }
        });
    }
    // Capturing self keeps exists() readable after the window has closed and its other owners have
    // let go.
    CurrentBackend().RunUntil([self] { return !self->exists(); });
}

void Window::Resize(Size size) {
    if (peer_) peer_->Resize(size);
}

void Window::Move(Point top_left) {
    if (peer_) peer_->Move(top_left);
}

void Window::Center() {
    if (!peer_) {
        return;
    }
    const Size screen = CurrentBackend().ScreenSize();
    const Rect rect = peer_->ScreenRect();
    // A 400 by 300 window on a 1920 by 1080 screen goes to (760, 390); one wider than the screen
    // gets a negative x and overhangs both sides.
    peer_->Move(Point{(screen.width - rect.width()) / 2, (screen.height - rect.height()) / 2});
}

Rect Window::ScreenRect() const { return peer_ ? peer_->ScreenRect() : Rect{}; }

void Window::Minimize() {
    if (peer_) peer_->Minimize();
}

void Window::Restore() {
    if (peer_) peer_->Restore();
}

bool Window::minimized() const { return peer_ && peer_->IsMinimized(); }

void Window::BringToTop() {
    if (peer_) peer_->BringToTop();
}

void* Window::native_handle() const { return peer_ ? peer_->native() : nullptr; }

void* Window::native_control(const std::string& name) const { return peer_ ? peer_->NativeControl(name) : nullptr; }

Control* Window::Find(const std::string& name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

std::intptr_t Window::HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                    bool& handled) {
    (void)wparam;
    (void)lparam;
    if (message == kWmTimer) {
        handled = true;
        OnTimer(static_cast<std::uint32_t>(wparam));
    } else if (message == kWmClose && !closing_) {
        // Someone asked the window to close (a posted close, the tray's exit).
        handled = true;
        // handled is set even if OnCloseRequest refuses, so filters learn that the window took the
        // message.
        OnNativeCloseRequest();
    }
    return 0;
}

bool CopyTextToClipboard(const std::string& text) { return CurrentBackend().SetClipboardText(text); }

std::intptr_t Window::SendMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    auto self = shared_from_this();
    bool handled = false;
    std::intptr_t result = HandleMessage(message, wparam, lparam, handled);
    // A filter may remove itself or others: walk a copy.
    auto filters = filters_;
    // Filters run even for a message already handled, and one removed during the walk still gets
    // this message.
    for (auto& [owner, filter] : filters) {
        const std::intptr_t filtered = filter(message, wparam, lparam, handled);
        // The first non-zero result of a handled message stands: if the window returns 0 and a
        // filter sets handled and returns 5, a later filter's 7 is ignored.
        if (handled && result == 0) {
            result = filtered;
        }
    }
    return result;
}

void Window::PostMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    std::weak_ptr<Window> weak = weak_from_this();
    // lparam travels as a bare number, so whatever a pointer in it refers to must live until that
    // later turn.
    CurrentBackend().Post([weak, message, wparam, lparam] {
        if (auto window = weak.lock(); window && window->exists()) {
            window->SendMessage(message, wparam, lparam);
        }
    });
}

void Window::AddMessageFilter(const void* owner, MessageFilter filter) {
    filters_.emplace_back(owner, std::move(filter));
}

void Window::RemoveMessageFilter(const void* owner) {
    std::erase_if(filters_, [owner](const auto& entry) { return entry.first == owner; });
}

void Window::SetTimer(std::uint32_t id, std::chrono::milliseconds period) {
    if (!peer_) {
        return;
    }
    auto timer = std::make_unique<zaf::Timer>(period);
    timer->SetCallback([this, id](zaf::Timer&) { SendMessage(kWmTimer, id, 0); });
    timer->Start();
    // Replacing an entry destroys the old timer, which stops it, so setting an armed id restarts
    // it with the new period.
    timers_[id] = std::move(timer);
}

void Window::KillTimer(std::uint32_t id) { timers_.erase(id); }

Size Window::MeasureText(const Control* control, const std::string& text, int max_width, int max_height,
                         bool wrap) {
    if (text.empty() || !peer_) {
        return Size{};
    }
    return peer_->MeasureText(control, text, max_width, max_height, wrap);
}

void Window::Notify(const Notification& notification) {
    auto self = shared_from_this();
    OnNotify(notification);
}

void Window::OnNativeClick(const std::string& control) {
    Control* target = Find(control);
    if (!peer_ || !target || !target->visible() || !target->enabled()) {
        return;
    }
    if (target->kind() == ControlKind::kCheckBox) {
        // Flipped before notifying, so handlers read the new state; selectchanged comes before
        // click.
        target->SetChecked(!target->checked());
        Notify(Notification{"selectchanged", control});
    }
    Notify(Notification{"click", control});
}

bool Window::OnNativeKeyDown(const std::string& key, bool control, bool shift, bool alt) {
    if (!peer_) {
        return false;
    }
    KeyDown down{key, control, shift, alt};
    SendMessage(kWmKeyDown, 0, reinterpret_cast<std::intptr_t>(&down));
    // The answer comes back through the struct; SendMessage's result is not used.
    return down.swallowed;
}

void Window::OnNativeToggle(const std::string& control, bool checked) {
    // A report of the state the control already has is dropped, so a change made in code and
    // echoed by the backend sends no notification.
    if (Control* target = Find(control); target && target->checked() != checked) {
        target->SetChecked(checked);
        Notify(Notification{"selectchanged", control});
        Notify(Notification{"click", control});
    }
}

void Window::OnNativeTextChanged(const std::string& control, const std::string& text) {
    // Stores the text before notifying, so a handler that reads the control sees the new value.
    if (Control* target = Find(control); target && target->text() != text) {
        target->SetText(text);
        Notify(Notification{"textchanged", control});
    }
}

void Window::OnNativeCloseRequest() {
    if (!peer_) {
        return;
    }
    auto self = shared_from_this();
    // OnCloseRequest may close the window itself; Close then finds no peer and returns.
    if (OnCloseRequest()) {
        Close();
    }
}

}  // namespace taliq::ui
