#pragma once

// Where the registration page is shown inside the main window. The main window
// sees only this: load an address, hear when loading starts, ends or fails, and
// when the page reports that the enterprise is registered. The embedded browser
// plugs in here; until then a placeholder shows the address as text.
// Main thread only; the hooks are called there.

#include <functional>
#include <memory>
#include <string>

namespace taliq::ui {

class Window;

class RegistrationView {
public:
    struct Hooks {
        std::function<void()> load_started;
        std::function<void()> load_ended;
        std::function<void()> load_failed;
        std::function<void()> registration_finished;
        // The page's address carries the client key: log lines show this.
        std::function<std::string(const std::string& url)> address_for_log;
    };

    virtual ~RegistrationView() = default;
    virtual void SetHooks(Hooks hooks) = 0;
    virtual void Load(const std::string& url) = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool visible() const = 0;
    // Lays the view over the window's registration area again.
    virtual void Reposition() = 0;
    virtual void Close() = 0;
};

using RegistrationViewFactory = std::function<std::unique_ptr<RegistrationView>(Window& owner)>;

// Names the page in the window's "registration_view_label"; loading ends
// at once (in a posted task, as a real page would end later).
std::unique_ptr<RegistrationView> MakePlaceholderRegistrationView(Window& owner);

}  // namespace taliq::ui
