#pragma once

// The page area of the wizard's side windows (the invite window and the
// QR-code pop-up): the browser's view sits in "browser_layout";
// "browser_loading_gif" plays over it until the page has loaded. A page that
// cannot load (no engine, no address, a failed load) leaves the browser
// hidden behind the animation: the window waits as for a slow page, and a
// second opening tries again. The page stays on its own origin and the
// administration site's; other addresses and pop-ups open in the desktop's
// browser.
//
// The browser posts the window its load messages, so the window reacts in a
// turn of its own loop; the window hands them to HandleMessage. The browser
// is closed when the window is destroyed, before the engine can go.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin/browser/browser_client.h"
#include "plugin/ui/window.h"

namespace taliq::ui {

// What the side windows' browsers use of the program. Set at start-up once
// the engine runs, cleared before it shuts down; while no engine is set the
// side windows show their error block.
struct SideBrowserHost {
    // The running engine; null once it is shut down.
    std::function<browser::BrowserEngine*()> engine;
    // "https://host[:port]"; GetAdministrationOrigin() in the program.
    std::string administration_origin;
    // Empty: the desktop's own opener.
    browser::ShellOpenFunction shell_open;
};
void SetSideBrowserHost(SideBrowserHost host);

struct SideBrowserTexts {
    const char* created;     // "... Browser Finish", logged once the browser exists
    const char* load_start;  // "... Load Start "
    const char* load_end;    // "... Load End "
};

// The window's private messages for its browser's events.
struct SideBrowserMessages {
    std::uint32_t load_started;
    std::uint32_t load_ended;
    std::uint32_t load_failed;
};

class SideBrowserArea {
public:
    SideBrowserArea(Window& window, std::string url, SideBrowserTexts texts, SideBrowserMessages messages);
    ~SideBrowserArea();
    SideBrowserArea(const SideBrowserArea&) = delete;
    SideBrowserArea& operator=(const SideBrowserArea&) = delete;

    // At window initialisation: the browser is made for the address and the
    // loading animation plays.
    void Start();
    // True when `message` was one of the load messages or the window's
    // destruction (the browser then closes); the load messages are handled.
    bool HandleMessage(std::uint32_t message);
    void OnLoadStarted();
    void OnLoadEnded();
    void OnLoadFailed();
    // Ends the browser; later load events are not heard.
    void CloseBrowser();

    const std::string& url() const { return url_; }
    // Null before Start, when no browser could be made, and after CloseBrowser.
    const std::shared_ptr<browser::Browser>& browser() const { return browser_; }

private:
    void ShowControl(const char* name, bool visible);
    void SetAnimation(bool playing);

    Window& window_;
    std::string url_;
    SideBrowserTexts texts_;
    SideBrowserMessages messages_;
    std::shared_ptr<browser::BrowserClient> client_;
    std::shared_ptr<browser::Browser> browser_;
};

}  // namespace taliq::ui
