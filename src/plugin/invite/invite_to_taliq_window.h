#pragma once

// Invite colleagues: the invite QR-code page and a button that copies the
// invite link, confirmed by a tip for two seconds. One at a time.

#include <chrono>
#include <memory>
#include <string>

#include "plugin/side_window/side_browser_area.h"
#include "plugin/ui/window.h"

namespace taliq::ui {

struct InviteWindowOptions {
    std::chrono::milliseconds tip_time{2000};
};

class InviteToTaliqWindow : public Window {
public:
    static constexpr const char* kClassName = "CInviteToTaliqWindow";
    static constexpr const char* kLayout = "skin/invite/invite_to_taliq_wnd.xml";
    static constexpr const char* kTitle = "邀请同事";
    static constexpr std::uint32_t kLoadStarted = 3025;
    static constexpr std::uint32_t kLoadEnded = 3026;
    static constexpr std::uint32_t kLoadFailed = 3027;
    static constexpr std::uint32_t kTipTimer = 2016826;

    // An open window is brought forward and keeps its address and link.
    static std::shared_ptr<InviteToTaliqWindow> Show(const std::string& url, const std::string& link,
                                                     InviteWindowOptions options = {});
    static std::shared_ptr<InviteToTaliqWindow> Current();

    InviteToTaliqWindow(std::string url, std::string link, InviteWindowOptions options);
    const std::string& url() const { return browser_.url(); }
    const std::string& link() const { return link_; }
    const SideBrowserArea& page() const { return browser_; }

protected:
    void OnCreate() override;
    void OnNotify(const Notification& notification) override;
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                bool& handled) override;
    void OnTimer(std::uint32_t id) override;
    void OnFinalMessage() override;

private:
    std::string link_;
    InviteWindowOptions options_;
    SideBrowserArea browser_;
};

}  // namespace taliq::ui
