#pragma once

// The page area of the wizard's side windows (the invite window and the
// QR-code pop-up): "browser_layout" holds the page, "browser_loading_gif"
// plays over it until the page has loaded. The browser itself posts the
// window its load-started and load-ended messages; this is what the window
// does with them.

#include <cstdint>
#include <string>

#include "plugin/ui/window.h"

namespace taliq::ui {

struct SideBrowserTexts {
    const char* created;     // "... Browser Finish", logged once the browser exists
    const char* load_start;  // "... Load Start "
    const char* load_end;    // "... Load End "
};

class SideBrowserArea {
public:
    // `load_started` and `load_ended`: the window's private messages for them.
    SideBrowserArea(Window& window, std::string url, SideBrowserTexts texts, std::uint32_t load_started,
                    std::uint32_t load_ended);
    // At window initialisation: the loading animation plays.
    void Start();
    // True when `message` was one of the load messages (and is now handled).
    bool HandleMessage(std::uint32_t message);
    void OnLoadStarted();
    void OnLoadEnded();
    const std::string& url() const { return url_; }

private:
    Window& window_;
    std::string url_;
    SideBrowserTexts texts_;
    std::uint32_t load_started_;
    std::uint32_t load_ended_;
};

}  // namespace taliq::ui
