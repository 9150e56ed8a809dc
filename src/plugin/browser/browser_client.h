#pragma once

// The client every window's browser uses: pages open pop-ups in the desktop
// user's browser, start no downloads and show no context menu; the hosting
// window hears when its main frame starts, ends or fails a load. Main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/browser/browser.h"

namespace taliq::browser {

// Opens an address outside the wizard (ShellOpen in the program; tests
// record).
using ShellOpenFunction = std::function<void(const std::string& address)>;
ShellOpenFunction DefaultShellOpen();
// What an address looks like in a log line (an address that carries a
// secret masks it); empty: as it stands.
using AddressMask = std::function<std::string(const std::string& address)>;

class BrowserClient : public Client,
                      public LifeSpanHandler,
                      public LoadHandler,
                      public std::enable_shared_from_this<BrowserClient> {
public:
    using BrowserCallback = std::function<void(Browser& browser)>;

    explicit BrowserClient(ShellOpenFunction shell_open = DefaultShellOpen());

    // Loads the address when the browser exists; logged in every case.
    void LoadURL(const std::string& url);
    // Applies to this client's log lines and its request handlers' (set
    // before the browser is made).
    void SetAddressMask(AddressMask mask) { mask_ = std::move(mask); }
    // Empty before the engine reports the browser created and after it closed.
    std::shared_ptr<Browser> GetBrowser() const { return browser_; }

    // Each replaces the stored callback. Load start and end are the main
    // frame's; a failed load (not an aborted one) leaves a blank page and
    // calls the error callback, so the window shows its error block.
    void SetOnLoadStart(BrowserCallback callback) { on_load_start_ = std::move(callback); }
    void SetOnLoadEnd(BrowserCallback callback) { on_load_end_ = std::move(callback); }
    void SetOnLoadError(BrowserCallback callback) { on_load_error_ = std::move(callback); }

    // Client.
    std::shared_ptr<LifeSpanHandler> GetLifeSpanHandler() override { return shared_from_this(); }
    std::shared_ptr<LoadHandler> GetLoadHandler() override { return shared_from_this(); }
    std::shared_ptr<RequestHandler> GetRequestHandler() override;
    std::shared_ptr<DownloadHandler> GetDownloadHandler() override;
    std::shared_ptr<ContextMenuHandler> GetContextMenuHandler() override;

    // LifeSpanHandler.
    bool OnBeforePopup(Browser& browser, const std::string& target_url) override;
    void OnAfterCreated(const std::shared_ptr<Browser>& browser) override;
    void OnBeforeClose(Browser& browser) override;

    // LoadHandler.
    void OnLoadStart(Browser& browser, const Frame& frame) override;
    void OnLoadEnd(Browser& browser, const Frame& frame, int http_status) override;
    void OnLoadError(Browser& browser, const Frame& frame, const LoadError& error) override;

protected:
    const ShellOpenFunction& shell_open() const { return shell_open_; }
    const AddressMask& mask() const { return mask_; }
    // An address for a log line: masked, control characters escaped, cut.
    std::string ForLog(const std::string& url) const;

private:
    ShellOpenFunction shell_open_;
    AddressMask mask_;
    std::shared_ptr<Browser> browser_;
    BrowserCallback on_load_start_;
    BrowserCallback on_load_end_;
    BrowserCallback on_load_error_;
};

// Lets every navigation and resource load go on; logs navigations.
class BrowserRequestHandler : public RequestHandler {
public:
    explicit BrowserRequestHandler(AddressMask mask = {}) : mask_(std::move(mask)) {}
    bool OnBeforeBrowse(Browser& browser, const std::string& url) override;
    bool OnBeforeResourceLoad(Browser& browser, const std::string& url) override;

protected:
    AddressMask mask_;
};

// Keeps a browser's main frame on its origins: navigations elsewhere are
// cancelled and the address goes to shell-open. "about:blank" stays allowed
// (the blank page of a failed load). Empty origins are ignored (an address
// without a host has an empty origin and is never allowed by it).
class SameOriginRequestHandler : public BrowserRequestHandler {
public:
    SameOriginRequestHandler(std::string origin, ShellOpenFunction shell_open, AddressMask mask = {})
        : SameOriginRequestHandler(std::vector<std::string>{std::move(origin)}, std::move(shell_open),
                                   std::move(mask)) {}
    SameOriginRequestHandler(std::vector<std::string> origins, ShellOpenFunction shell_open, AddressMask mask = {});
    bool OnBeforeBrowse(Browser& browser, const std::string& url) override;

private:
    std::vector<std::string> origins_;
    ShellOpenFunction shell_open_;
};

// Starts no download.
class BrowserDownloadHandler : public DownloadHandler {
public:
    void OnBeforeDownload(Browser& browser, const std::string& url,
                          DownloadCallback& callback) override;
};

// Shows no context menu.
class BrowserContextMenuHandler : public ContextMenuHandler {
public:
    void OnBeforeContextMenu(Browser& browser, ContextMenuModel& model) override;
};

// Where the engine's own lines go.
inline constexpr const char* kBrowserLogCategory = "Browser";

}  // namespace taliq::browser
