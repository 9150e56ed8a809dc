/*
 * Runs a web page inside a side window and keeps the loading animation and the page view in step
 * with the load. Start makes the browser; the client's callbacks only post the window's private
 * messages, which return through HandleMessage and end in the load handlers. A missing engine or a
 * browser that cannot be made skips the messages and goes straight to the failure state. What
 * Start needs of the program comes from one process-wide host, which has to be set before it.
 */
#include "plugin/side_window/side_browser_area.h"

#include <vector>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"

namespace taliq::ui {
namespace {

constexpr const char* kChannel = "AuthorTaliq";

SideBrowserHost& Host() {
    static SideBrowserHost host;
    return host;
}

// A side window's page keeps to where it came from and to the
// administration site; anything else opens outside.
class SideBrowserClient : public browser::BrowserClient {
public:
    SideBrowserClient(std::vector<std::string> origins, browser::ShellOpenFunction shell_open)
        : BrowserClient(std::move(shell_open)), origins_(std::move(origins)) {}

    std::shared_ptr<browser::RequestHandler> GetRequestHandler() override {
        return std::make_shared<browser::SameOriginRequestHandler>(origins_, shell_open());
    }

private:
    std::vector<std::string> origins_;
};

}  // namespace

// Start reads the host anew each time, so a change reaches only browsers made after it. An empty
// host has no engine function, which sends Start down its failure path.
void SetSideBrowserHost(SideBrowserHost host) { Host() = std::move(host); }

// The window is kept by reference and the log texts as bare pointers, so both must outlive this
// object.
SideBrowserArea::SideBrowserArea(Window& window, std::string url, SideBrowserTexts texts,
                                 SideBrowserMessages messages)
    : window_(window), url_(std::move(url)), texts_(texts), messages_(messages) {}

SideBrowserArea::~SideBrowserArea() { CloseBrowser(); }

bool SideBrowserArea::HandleMessage(std::uint32_t message) {
    if (message == messages_.load_started) {
        OnLoadStarted();
        return true;
    }
    if (message == messages_.load_ended) {
        OnLoadEnded();
        return true;
    }
    if (message == messages_.load_failed) {
        OnLoadFailed();
        return true;
    }
    if (message == kWmDestroy) {
        // The view goes before the window that holds it.
        CloseBrowser();
    }
    return false;
}

void SideBrowserArea::Start() {
    ShowControl("browser_loading_error_layout", false);
    // The page is shown once it has loaded.
    ShowControl("browser_layout", false);
    SetAnimation(true);
    const SideBrowserHost& host = Host();
    browser::BrowserEngine* engine = host.engine ? host.engine() : nullptr;
    if (engine == nullptr) {
        base::LogRecord(kChannel) << texts_.created << base::ServerTextForLog(url_) << " without a browser";
        OnLoadFailed();
        return;
    }
    // weak_from_this is empty until a shared_ptr owns the window, so a Start called from the
    // window's constructor would lose the load messages. Holding the window weakly lets a late
    // browser event find it gone and do nothing.
    std::weak_ptr<Window> weak = window_.weak_from_this();
    auto post = [weak](std::uint32_t message) {
        return [weak, message](browser::Browser&) {
            if (auto window = weak.lock(); window && window->exists()) {
                window->PostMessage(message);
            }
        };
    };
    client_ = std::make_shared<SideBrowserClient>(
        std::vector<std::string>{browser::OriginOf(url_), host.administration_origin},
        host.shell_open ? host.shell_open : browser::DefaultShellOpen());
    // The callbacks are set before CreateBrowser gets the client, so a load that begins at once is
    // still reported.
    client_->SetOnLoadStart(post(messages_.load_started));
    client_->SetOnLoadEnd(post(messages_.load_ended));
    client_->SetOnLoadError(post(messages_.load_failed));
    browser_ = engine->CreateBrowser(browser::BrowserParent{window_.native_control("browser_layout")}, client_,
                                     url_);
    base::LogRecord(kChannel) << texts_.created << base::ServerTextForLog(url_);
    if (!browser_) {
        client_.reset();
        OnLoadFailed();
    }
}

void SideBrowserArea::OnLoadStarted() {
    base::LogRecord(kChannel) << texts_.load_start << base::ServerTextForLog(url_);
    ShowControl("browser_layout", false);
}

void SideBrowserArea::OnLoadEnded() {
    base::LogRecord(kChannel) << texts_.load_end << base::ServerTextForLog(url_);
    SetAnimation(false);
    ShowControl("browser_layout", true);
}

void SideBrowserArea::OnLoadFailed() {
    base::LogRecord(kChannel) << "Browser Load Error " << base::ServerTextForLog(url_);
    ShowControl("browser_layout", false);
    SetAnimation(true);
}

// Runs when the window is destroyed and again from the destructor; the second call finds both
// pointers empty and does nothing.
void SideBrowserArea::CloseBrowser() {
    if (browser_) {
        browser_->Close();
        browser_.reset();
    }
    client_.reset();
}

void SideBrowserArea::ShowControl(const char* name, bool visible) {
    if (Control* control = window_.Find(name)) {
        control->SetVisible(visible);
    }
}

void SideBrowserArea::SetAnimation(bool playing) {
    if (Control* gif = window_.Find("browser_loading_gif")) {
        gif->SetVisible(playing);
        // Play and Stop are called only on a change, so a failure while the animation runs does
        // not call Play a second time.
        if (playing != gif->playing()) {
            playing ? gif->Play() : gif->Stop();
        }
    }
}

}  // namespace taliq::ui
