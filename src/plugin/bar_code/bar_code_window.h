#pragma once

// The QR-code pop-up above the invite page's link button: the invite page,
// the link as text and a copy button. At most one; a second show moves the
// one that exists (it keeps its first address and link). A button released
// anywhere outside it closes it.

#include <functional>
#include <memory>
#include <string>

#include "plugin/side_window/side_browser_area.h"
#include "plugin/ui/window.h"

namespace taliq::ui {

class CBarCodeWindow : public Window {
public:
    static constexpr const char* kClassName = "BarCodeWindow";
    static constexpr const char* kLayout = "skin/bar_code/bar_code.xml";
    static constexpr std::uint32_t kLoadStarted = 2025;
    static constexpr std::uint32_t kLoadEnded = 2026;
    static constexpr std::uint32_t kLoadFailed = 2027;

    CBarCodeWindow(std::string url, std::string link);
    const std::string& url() const { return browser_.url(); }
    const std::string& link() const { return link_; }
    const SideBrowserArea& page() const { return browser_; }

protected:
    void OnCreate() override;
    void OnNotify(const Notification& notification) override;
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                bool& handled) override;
    void OnFinalMessage() override;

private:
    friend std::shared_ptr<CBarCodeWindow> ShowBarCodeWindow(const std::shared_ptr<Window>&, const std::string&,
                                                             const std::string&, std::function<void()>, Point);
    std::string link_;
    std::function<void()> on_link_copied_;
    std::uint64_t mouse_filter_ = 0;
    SideBrowserArea browser_;
};

// `on_link_copied` runs after a copy that succeeded.
std::shared_ptr<CBarCodeWindow> ShowBarCodeWindow(const std::shared_ptr<Window>& parent, const std::string& url,
                                                  const std::string& link, std::function<void()> on_link_copied,
                                                  Point top_left);
std::shared_ptr<CBarCodeWindow> CurrentBarCodeWindow();

}  // namespace taliq::ui
