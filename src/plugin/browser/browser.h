#pragma once

// The wizard's browser layer: a browser shows one page; its client is asked
// what to do at each step of the browser's life (created, loads, navigations,
// pop-ups, downloads, context menus, messages from the page). Engines (the
// fake one of the tests, WebKitGTK) call the client on the wizard's main
// thread, the thread that created the browser.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin_web/bridge_values.h"

namespace taliq::browser {

class Client;

// The frame an event concerns.
struct Frame {
    bool main = true;
    std::string url;
};

// A load that failed. An aborted load (stopped, or replaced by another before
// it finished) has the code kLoadAborted.
struct LoadError {
    int code = 0;
    std::string text;
    std::string failed_url;
};
inline constexpr int kLoadAborted = -3;

class Browser {
public:
    virtual ~Browser() = default;

    // Unique within the engine, from 1.
    virtual std::uint64_t id() const = 0;
    // Loads the address in the main frame.
    virtual void LoadUrl(const std::string& url) = 0;
    // The main frame's address; empty before the first load.
    virtual std::string url() const = 0;
    // Replaces the main frame's content with `html` under the address `url`.
    virtual void LoadHtml(const std::string& html, const std::string& url) = 0;
    // To the page's bridge; false when it could not be sent (browser closed).
    virtual bool SendProcessMessage(const ProcessMessage& message) = 0;
    // Ends the browser: the client hears OnBeforeClose, then nothing more.
    // Closing a closed browser does nothing.
    virtual void Close() = 0;
    virtual bool closed() const = 0;
};

class LifeSpanHandler {
public:
    virtual ~LifeSpanHandler() = default;
    // A page asks for a new window on `target_url`; true: the engine opens none.
    virtual bool OnBeforePopup(Browser& browser, const std::string& target_url) = 0;
    virtual void OnAfterCreated(const std::shared_ptr<Browser>& browser) = 0;
    virtual void OnBeforeClose(Browser& browser) = 0;
};

class LoadHandler {
public:
    virtual ~LoadHandler() = default;
    virtual void OnLoadStart(Browser& browser, const Frame& frame) = 0;
    virtual void OnLoadEnd(Browser& browser, const Frame& frame, int http_status) = 0;
    virtual void OnLoadError(Browser& browser, const Frame& frame, const LoadError& error) = 0;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Before a navigation; true cancels it.
    virtual bool OnBeforeBrowse(Browser& browser, const std::string& url) = 0;
    // Before a resource loads; true cancels it.
    virtual bool OnBeforeResourceLoad(Browser& browser, const std::string& url) = 0;
};

// Given to the download handler: the download starts only when Continue is
// called before the handler returns.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    virtual void Continue() = 0;
};

class DownloadHandler {
public:
    virtual ~DownloadHandler() = default;
    virtual void OnBeforeDownload(Browser& browser, const std::string& url,
                                  DownloadCallback& callback) = 0;
};

// The items a context menu would show; the handler may remove them. A menu
// left empty is not shown.
class ContextMenuModel {
public:
    virtual ~ContextMenuModel() = default;
    virtual std::size_t count() const = 0;
    virtual void Clear() = 0;
};

class ContextMenuHandler {
public:
    virtual ~ContextMenuHandler() = default;
    virtual void OnBeforeContextMenu(Browser& browser, ContextMenuModel& model) = 0;
};

// A handler the client does not give keeps the engine's default behaviour.
class Client {
public:
    virtual ~Client() = default;
    virtual std::shared_ptr<LifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual std::shared_ptr<LoadHandler> GetLoadHandler() { return nullptr; }
    virtual std::shared_ptr<RequestHandler> GetRequestHandler() { return nullptr; }
    virtual std::shared_ptr<DownloadHandler> GetDownloadHandler() { return nullptr; }
    virtual std::shared_ptr<ContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    // A message from the page in `sender` (the bridge's frame); true when
    // handled.
    virtual bool OnProcessMessageReceived(Browser& browser, const Frame& sender,
                                          const ProcessMessage& message) {
        (void)browser;
        (void)sender;
        (void)message;
        return false;
    }
};

// Where a browser is shown: the native container of the hosting window (a
// GtkContainer for WebKitGTK; unused by the fake engine).
struct BrowserParent {
    void* native = nullptr;
};

class BrowserEngine {
public:
    virtual ~BrowserEngine() = default;
    // Creates a browser that starts loading `url`; the client hears
    // OnAfterCreated before this returns. Null once the engine is shut down.
    virtual std::shared_ptr<Browser> CreateBrowser(const BrowserParent& parent,
                                                   std::shared_ptr<Client> client,
                                                   const std::string& url) = 0;
    // Closes every browser still open (their clients hear OnBeforeClose), then
    // ends the engine. Later calls do nothing.
    virtual void Shutdown() = 0;
    virtual bool shut_down() const = 0;
};

// "scheme://host[:port]" of an address (scheme and host in lower case, the
// port only when the address names one); empty when it has no host.
std::string OriginOf(const std::string& url);

}  // namespace taliq::browser
