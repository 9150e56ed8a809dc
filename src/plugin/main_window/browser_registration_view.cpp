/*
 * Hosts a registration page inside a named GTK container of the owner window and passes the page's
 * events to the window's hooks. The factory keeps the options and builds a view for the window it
 * is given. The first Load of a real page creates the client and its browser, and later loads
 * navigate that same browser. SetHooks has to come before that first Load, because the address
 * mask is handed to the client when it is made. Close drops browser and client together, and a
 * Load after it builds a new pair.
 */
#include "plugin/main_window/browser_registration_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "plugin/browser/webkit_engine.h"
#include "plugin/ui/window.h"

namespace taliq::ui {
namespace {

constexpr const char* kBrowserArea = "registration_view_layout";

// Depth-first search that tests the widget itself before its children, so the outermost match
// wins. Gives null when nothing below carries the name.
GtkWidget* FindByName(GtkWidget* widget, const char* name) {
    if (GTK_IS_BUILDABLE(widget)) {
        const char* own = gtk_buildable_get_name(GTK_BUILDABLE(widget));
        if (own != nullptr && std::strcmp(own, name) == 0) {
            return widget;
        }
    }
    if (!GTK_IS_CONTAINER(widget)) {
        return nullptr;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        found = FindByName(GTK_WIDGET(child->data), name);
    }
    // GTK hands over the list but not the widgets in it, so just the links are freed.
    g_list_free(children);
    return found;
}

class BrowserRegistrationView : public RegistrationView {
public:
    BrowserRegistrationView(Window& owner, const BrowserRegistrationViewOptions& options)
        : options_(options) {
        // A backend without native widgets (the headless one) gives no area;
        // engines that show nothing need none.
        if (auto* native = static_cast<GtkWidget*>(owner.native_handle()); native && GTK_IS_WIDGET(native)) {
            area_ = FindByName(native, kBrowserArea);
        }
    }
    ~BrowserRegistrationView() override { Close(); }

    void SetHooks(Hooks hooks) override { hooks_ = std::move(hooks); }

    void Load(const std::string& url) override {
        // A client whose browser is gone falls through, and a new pair replaces it.
        if (client_ && client_->GetBrowser()) {
            client_->LoadURL(url);
            return;
        }
        // A blank page before the first one has nothing to clear.
        if (url == "about:blank") {
            return;
        }
        browser::BrowserEngine* engine = options_.engine ? options_.engine() : nullptr;
        // An unset engine function and a null engine both count as a failed load, so the window
        // hears about it through the same hook.
        if (engine == nullptr) {
            if (hooks_.load_failed) hooks_.load_failed();
            return;
        }
        client_ = MakeClient();
        browser_ = engine->CreateBrowser(browser::BrowserParent{area_}, client_, url);
        if (!browser_) {
            // Without this reset a client with no browser would stay behind after the failure.
            client_.reset();
            if (hooks_.load_failed) hooks_.load_failed();
            return;
        }
        // Not each browser has a WebKit view. Where there is one, it takes the visibility that was
        // set before it existed.
        if (WebKitWebView* view = browser::WebViewOf(*browser_)) {
            gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
            gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
            gtk_widget_set_visible(GTK_WIDGET(view), visible_);
        }
    }

    void SetVisible(bool visible) override {
        // Kept even without a browser, since Load applies it to the view it creates.
        visible_ = visible;
        if (browser_ && !browser_->closed()) {
            if (WebKitWebView* view = browser::WebViewOf(*browser_)) {
                gtk_widget_set_visible(GTK_WIDGET(view), visible);
            }
        }
    }
    bool visible() const override { return visible_; }
    // The view is a child of the area, which GTK lays out.
    void Reposition() override {}

    // The browser goes with its window, before the engine shuts down.
    void Close() override {
        // The destructor calls this again after an explicit Close, and the cleared pointers make
        // that second run do nothing.
        if (browser_) {
            browser_->Close();
            browser_.reset();
        }
        client_.reset();
    }

private:
    std::shared_ptr<browser::CAuthorBrowserClient> MakeClient() {
        auto client = options_.shell_open
                          ? std::make_shared<browser::CAuthorBrowserClient>(options_.client, options_.shell_open)
                          : std::make_shared<browser::CAuthorBrowserClient>(options_.client);
        client->SetAddressMask(hooks_.address_for_log);
        // The hooks are the window's, which outlives this view's browser.
        client->SetOnLoadStart([this](browser::Browser&) {
            if (hooks_.load_started) hooks_.load_started();
        });
        client->SetOnLoadEnd([this](browser::Browser&) {
            if (hooks_.load_ended) hooks_.load_ended();
        });
        client->SetOnLoadError([this](browser::Browser&) {
            if (hooks_.load_failed) hooks_.load_failed();
        });
        client->SetOnOpenCropFinished([this](browser::Browser&) {
            if (hooks_.registration_finished) hooks_.registration_finished();
        });
        return client;
    }

    BrowserRegistrationViewOptions options_;
    GtkWidget* area_ = nullptr;
    Hooks hooks_;
    std::shared_ptr<browser::CAuthorBrowserClient> client_;
    std::shared_ptr<browser::Browser> browser_;
    bool visible_ = true;
};

}  // namespace

RegistrationViewFactory MakeBrowserRegistrationViewFactory(BrowserRegistrationViewOptions options) {
    return [options = std::move(options)](Window& owner) -> std::unique_ptr<RegistrationView> {
        return std::make_unique<BrowserRegistrationView>(owner, options);
    };
}

}  // namespace taliq::ui
