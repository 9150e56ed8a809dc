#pragma once

// The browser engine of the program: WebKitGTK. One web context for the
// wizard, without storage on disk; its web processes load the module of the
// extensions folder, which gives the administration site's pages the bridge.
// No hardware acceleration; a TLS error fails the load. GTK must be
// initialised; main thread only. Request handlers hear every navigation
// (main frame and sub-frames alike: WebKit does not say which); resource
// loads are not offered to them.

#include <filesystem>
#include <memory>
#include <string>

#include "plugin/browser/browser.h"

typedef struct _WebKitWebView WebKitWebView;

namespace taliq::browser {

struct WebKitEngineOptions {
    // The folder of the web-extension module.
    std::filesystem::path extensions_folder;
    // "https://host[:port]": the origin the bridge serves.
    std::string bridge_origin;
    // One more CA to trust (PEM); empty: the system's only. A server
    // certificate it signed for the address's host is accepted once checked.
    std::filesystem::path ca_file;
};

// The options from the static configuration, with the extensions folder given.
WebKitEngineOptions WebKitEngineOptionsFromSettings(const std::filesystem::path& extensions_folder);

std::unique_ptr<BrowserEngine> MakeWebKitEngine(const WebKitEngineOptions& options);

// The view of a browser of this engine, for the hosting window to place; null
// for any other browser.
WebKitWebView* WebViewOf(Browser& browser);

}  // namespace taliq::browser
