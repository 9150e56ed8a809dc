#pragma once

// The registration page in the embedded browser: the page's client answers
// its account lookups and reports the finished registration; the view sits in
// the window's "registration_view_layout" (where the backend has native
// widgets). Main thread only.

#include <functional>

#include "plugin/browser/author_browser_client.h"
#include "plugin/main_window/registration_view.h"

namespace taliq::ui {

struct BrowserRegistrationViewOptions {
    // The running engine; null once it is shut down (the view then shows nothing).
    std::function<browser::BrowserEngine*()> engine;
    browser::AuthorBrowserClientOptions client;
    // Empty: the desktop's own opener.
    browser::ShellOpenFunction shell_open;
};

RegistrationViewFactory MakeBrowserRegistrationViewFactory(BrowserRegistrationViewOptions options);

}  // namespace taliq::ui
