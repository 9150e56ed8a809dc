/*
 * Puts WebKitGTK behind the program's browser interfaces. The engine owns one web context and
 * creates browsers in it; a browser owns a reference to its view and turns the view's signals into
 * calls on the client's handlers. Certificate questions go from the browser to the engine, and
 * downloads come from the context back to the browser that owns the view. Signals carry raw
 * pointers, so closing a browser or shutting down the engine disconnects them before the objects
 * are released. Shutdown closes the live browsers first, which keeps their plain engine pointer
 * from being followed later.
 */
#include "plugin/browser/webkit_engine.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "plugin/browser/browser_client.h"
#include "plugin/browser/browser_settings.h"

namespace taliq::browser {
namespace {

class WebKitEngine;

// Keeps the handler's answer in a flag. The callers hold it on the stack and read the flag as soon
// as OnBeforeDownload returns, so Continue has to be called within that call; a later one would
// reach a dead object.
class WebKitDownloadCallback : public DownloadCallback {
public:
    void Continue() override { continued = true; }
    bool continued = false;
};

// Borrows the menu of the signal being handled without taking a reference, so a handler must not
// keep the model after OnBeforeContextMenu returns.
class WebKitContextMenuModel : public ContextMenuModel {
public:
    explicit WebKitContextMenuModel(WebKitContextMenu* menu) : menu_(menu) {}
    std::size_t count() const override { return webkit_context_menu_get_n_items(menu_); }
    void Clear() override { webkit_context_menu_remove_all(menu_); }

private:
    WebKitContextMenu* menu_;
};

// One budget for both kinds of retry, after a certificate and after a cancelled connection.
// tls_retries_ goes from 0 to 5, and the next failure is then final.
constexpr int kMaxTlsRetries = 5;

// A missing request or address becomes an empty string, as a std::string must not be built from
// null.
std::string UriOf(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Open until Close, and closed for good after it: view_ is then no longer referenced, so the
// methods test closed_ before they touch it. Objects must be made by make_shared, because signal
// handlers call shared_from_this to stay alive while a client handler may drop the last owner.
class WebKitBrowser : public Browser, public std::enable_shared_from_this<WebKitBrowser> {
public:
    WebKitBrowser(WebKitEngine& engine, std::uint64_t id, std::shared_ptr<Client> client,
                  WebKitWebView* view, GtkWidget* parent)
        : engine_(&engine), id_(id), client_(std::move(client)), view_(view), parent_(parent) {}
    // Letting go of the last owner closes the browser too, so OnBeforeClose is heard on this way
    // as well. No shared pointer to the browser can be made at that point.
    ~WebKitBrowser() override { Close(); }

    void Connect();

    std::uint64_t id() const override { return id_; }
    void LoadUrl(const std::string& url) override {
        if (!closed_) {
            webkit_web_view_load_uri(view_, url.c_str());
        }
    }
    std::string url() const override {
        const char* uri = closed_ ? nullptr : webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    // The view reports url as the address of the page while it shows html; the page itself is not
    // fetched from there.
    void LoadHtml(const std::string& html, const std::string& url) override {
        if (!closed_) {
            webkit_web_view_load_alternate_html(view_, html.c_str(), url.c_str(), nullptr);
        }
    }
    bool SendProcessMessage(const ProcessMessage& message) override {
        if (closed_) {
            return false;
        }
        // No callback is passed, so true means that the message was handed over, not that the page
        // received or answered it.
        webkit_web_view_send_message_to_page(
            view_, webkit_user_message_new(message.name.c_str(), ToVariant(message)), nullptr,
            nullptr, nullptr);
        return true;
    }
    void Close() override;
    bool closed() const override { return closed_; }

    WebKitWebView* view() const { return view_; }
    const std::shared_ptr<Client>& client() const { return client_; }

private:
    static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitBrowser* self);
    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* failing_uri,
                                 GError* error, WebKitBrowser* self);
    static gboolean OnTlsError(WebKitWebView* view, gchar* failing_uri,
                               GTlsCertificate* certificate, GTlsCertificateFlags errors,
                               WebKitBrowser* self);
    static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, WebKitBrowser* self);
    static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action,
                               WebKitBrowser* self);
    static gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, WebKitBrowser* self);
    static gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message,
                                  WebKitBrowser* self);
    // Loads `uri` again in a later turn of the loop; the load in progress
    // ends without being a load end.
    void RetryLoad(const std::string& uri);

    WebKitEngine* engine_;
    std::uint64_t id_;
    std::shared_ptr<Client> client_;
    WebKitWebView* view_;  // referenced
    // Only compared with null in Close and not followed there, so it need not outlive the parent
    // widget.
    GtkWidget* parent_;
    bool closed_ = false;
    // The load in progress failed (or is retried with a checked certificate):
    // its end is not a load end.
    bool load_failed_ = false;
    // Loads retried after a certificate was accepted; reset when a load ends
    // well.
    int tls_retries_ = 0;
};

// A null context_ is the shut-down state: CreateBrowser then returns null and a second Shutdown
// does nothing.
class WebKitEngine : public BrowserEngine {
public:
    explicit WebKitEngine(const WebKitEngineOptions& options);
    ~WebKitEngine() override { Shutdown(); }

    std::shared_ptr<Browser> CreateBrowser(const BrowserParent& parent,
                                           std::shared_ptr<Client> client,
                                           const std::string& url) override;
    void Shutdown() override;
    bool shut_down() const override { return context_ == nullptr; }

    // True when the certificate chains to the extra CA for the address's
    // host: the host is then allowed that certificate.
    bool AcceptCertificate(const std::string& failing_uri, GTlsCertificate* certificate,
                           GTlsCertificateFlags errors);

private:
    static void OnDownloadStarted(WebKitWebContext* context, WebKitDownload* download,
                                  WebKitEngine* self);

    WebKitWebContext* context_ = nullptr;
    GTlsCertificate* extra_ca_ = nullptr;
    // Weak, so the callers decide how long a browser lives. Entries of browsers that are gone stay
    // until Shutdown and are skipped by lock().
    std::vector<std::weak_ptr<WebKitBrowser>> browsers_;
    std::uint64_t next_id_ = 1;
};

// Apart from the constructor because the handlers use shared_from_this, which works only once
// make_shared has finished. The same this pointer is what Close later disconnects by.
void WebKitBrowser::Connect() {
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(OnUserMessage), this);
}

void WebKitBrowser::Close() {
    if (closed_) {
        return;
    }
    // Set before anything else, so a Close called again from a handler returns at once.
    closed_ = true;
    // Disconnected before the load is stopped; otherwise the stop would come back through
    // OnLoadFailed as an error of a browser that is closing.
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    // A view that has already left its container needs no destroy, only the unref below.
    if (parent_ != nullptr && gtk_widget_get_parent(GTK_WIDGET(view_)) != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(view_));
    }
    // Gives back the reference that CreateBrowser took with g_object_ref_sink. The client hears of
    // the close after this, when closed() is true and url() is empty.
    g_object_unref(view_);
    if (auto handler = client_->GetLifeSpanHandler()) {
        handler->OnBeforeClose(*this);
    }
}

// WebKit sends FINISHED after a failed load too. The order is then STARTED, which clears
// load_failed_, OnLoadFailed, which sets it, and FINISHED, which is passed over, so the client
// hears OnLoadError and not OnLoadEnd as well.
void WebKitBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    auto handler = self->client_->GetLoadHandler();
    const std::string url = self->url();
    if (event == WEBKIT_LOAD_STARTED) {
        self->load_failed_ = false;
        if (handler) {
            handler->OnLoadStart(*self, Frame{true, url});
        }
    } else if (event == WEBKIT_LOAD_FINISHED && !self->load_failed_) {
        // Reset ahead of the handler test, so the budget is renewed for a client without a load
        // handler too.
        self->tls_retries_ = 0;
        if (!handler) {
            return;
        }
        // Stays 0 when the view has no main resource or no response to take a status from.
        int status = 0;
        if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
            if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
                status = static_cast<int>(webkit_uri_response_get_status_code(response));
            }
        }
        handler->OnLoadEnd(*self, Frame{true, url}, status);
    }
}

gboolean WebKitBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                     GError* error, WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    self->load_failed_ = true;
    // While the certificate of a host is being checked, the network stack
    // may drop the first connection as cancelled (GIO's code, not WebKit's
    // own cancel of a stopped or replaced load): tried again a few times
    // before it counts as a failure.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && failing_uri != nullptr &&
        self->tls_retries_ < kMaxTlsRetries) {
        base::LogRecord(kBrowserLogCategory) << "[OnLoadError] cancelled by the network stack, loaded again: "
                                             << base::ServerTextForLog(failing_uri);
        self->RetryLoad(failing_uri);
        return TRUE;
    }
    // A load that was stopped or replaced, or that a policy decision cut short, is reported as
    // kLoadAborted, so the client can tell it from a real failure. Other codes are passed on
    // without their error domain, so equal numbers may stand for different errors.
    const bool aborted =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    LoadError load_error{aborted ? kLoadAborted : error->code, error->message,
                         failing_uri ? failing_uri : ""};
    if (auto handler = self->client_->GetLoadHandler()) {
        handler->OnLoadError(*self, Frame{true, load_error.failed_url}, load_error);
    }
    // Never the engine's own error page.
    return TRUE;
}

gboolean WebKitBrowser::OnTlsError(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                                   GTlsCertificateFlags errors, WebKitBrowser* self) {
    const std::string uri = failing_uri ? failing_uri : "";
    // The exception reaches WebKit's network process on a way of its own, so
    // the load retried at once may still meet the old verdict: a few retries,
    // each with the certificate checked again.
    if (self->tls_retries_ >= kMaxTlsRetries ||
        !self->engine_->AcceptCertificate(uri, certificate, errors)) {
        return FALSE;  // the load fails
    }
    // This load ends without content; the same address is loaded again with
    // the certificate allowed.
    self->RetryLoad(uri);
    return TRUE;
}

// Both callers end the current load through this. Setting load_failed_ hides its FINISHED, and the
// STARTED of the new load clears the flag again. The count is raised here, so neither caller can
// retry without using up the budget.
void WebKitBrowser::RetryLoad(const std::string& uri) {
    ++tls_retries_;
    load_failed_ = true;
    // A waiting retry does not keep the browser alive. If the browser is gone the lock fails, and
    // if it is merely closed LoadUrl does nothing.
    std::weak_ptr<WebKitBrowser> weak = shared_from_this();
    auto* retry = new std::pair<std::weak_ptr<WebKitBrowser>, std::string>(weak, uri);
    // The default priority puts the retry level with ordinary events instead of after them, where
    // idle work normally runs. The callback runs once, and the last argument frees the pair when
    // the source is removed, whether it ran or not.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<std::pair<std::weak_ptr<WebKitBrowser>, std::string>*>(data);
            if (auto browser = pending->first.lock()) {
                browser->LoadUrl(pending->second);
            }
            return G_SOURCE_REMOVE;
        },
        retry,
        [](gpointer data) {
            delete static_cast<std::pair<std::weak_ptr<WebKitBrowser>, std::string>*>(data);
        });
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's own default.
gboolean WebKitBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        const std::string url = UriOf(webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
        auto handler = self->client_->GetRequestHandler();
        // OnBeforeBrowse returns true to stop the navigation. Without a request handler the
        // navigation goes ahead.
        if (handler && handler->OnBeforeBrowse(*self, url)) {
            webkit_policy_decision_ignore(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        const std::string url = UriOf(webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
        // The engine opens no window of its own in any case.
        if (auto handler = self->client_->GetLifeSpanHandler()) {
            handler->OnBeforePopup(*self, url);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // A type the view can show is left to the default, which displays it.
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
            return FALSE;
        }
        // Content the view cannot show would become a download.
        const std::string url = UriOf(webkit_response_policy_decision_get_request(response));
        WebKitDownloadCallback callback;
        if (auto handler = self->client_->GetDownloadHandler()) {
            handler->OnBeforeDownload(*self, url, callback);
        }
        // Without a handler, or without a call of Continue, the content is dropped. A download
        // allowed here starts in the context and is offered again by OnDownloadStarted with a
        // fresh callback, so the handler has to agree there too.
        if (callback.continued) {
            webkit_policy_decision_download(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    }
    // Reached only for a decision type that has no case above.
    return FALSE;
}

// Null tells WebKit that no view was made for the new window; the client gets the address and may
// act on it by itself.
GtkWidget* WebKitBrowser::OnCreate(WebKitWebView*, WebKitNavigationAction* action,
                                   WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    const std::string url = UriOf(webkit_navigation_action_get_request(action));
    if (auto handler = self->client_->GetLifeSpanHandler()) {
        handler->OnBeforePopup(*self, url);
    }
    return nullptr;
}

gboolean WebKitBrowser::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    WebKitContextMenuModel model(menu);
    if (auto handler = self->client_->GetContextMenuHandler()) {
        handler->OnBeforeContextMenu(*self, model);
    }
    // Counted after the handler has run, because TRUE suppresses the menu. With 4 items and a
    // handler that calls Clear, the count is 0 and nothing pops up; an untouched menu is shown as
    // usual.
    return model.count() == 0 ? TRUE : FALSE;
}

gboolean WebKitBrowser::OnUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                      WebKitBrowser* self) {
    auto keep = self->shared_from_this();
    ProcessMessage decoded;
    // Parameters that do not decode leave the message unhandled, and the client does not hear of
    // it.
    if (!FromVariant(webkit_user_message_get_parameters(message), decoded)) {
        return FALSE;
    }
    // The bridge lives only in the main frame, so the sender is the page the
    // view shows.
    return self->client_->OnProcessMessageReceived(*self, Frame{true, self->url()}, decoded)
               ? TRUE
               : FALSE;
}

WebKitEngine::WebKitEngine(const WebKitEngineOptions& options) {
    context_ = webkit_web_context_new_ephemeral();
    const gchar* const languages[] = {kBrowserLocale, nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
    // The folder and the data for the extension have to be in place before a web process starts,
    // so they are set here, ahead of the first view.
    webkit_web_context_set_web_extensions_directory(context_, options.extensions_folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new_string(options.bridge_origin.c_str()));
    // With this policy a bad certificate leads to OnTlsError, where the extra CA may still allow
    // it.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(context_), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), this);
    if (!options.ca_file.empty()) {
        GError* error = nullptr;
        extra_ca_ = g_tls_certificate_new_from_file(options.ca_file.c_str(), &error);
        // An unreadable file does not stop the engine: extra_ca_ stays null and AcceptCertificate
        // then refuses whatever it is asked.
        if (extra_ca_ == nullptr) {
            base::LogRecord(kBrowserLogCategory)
                << "The CA file " << base::QuotedPath(options.ca_file)
                << " cannot be read: " << (error ? error->message : "");
            g_clear_error(&error);
        }
    }
}

std::shared_ptr<Browser> WebKitEngine::CreateBrowser(const BrowserParent& parent,
                                                     std::shared_ptr<Client> client,
                                                     const std::string& url) {
    if (context_ == nullptr || !client) {
        return nullptr;
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    // Turns the floating reference of a new widget into one the browser owns. Without it the
    // container would take that reference, and the unref in Close would release one that is not
    // the browser's.
    g_object_ref_sink(view);
    // The native parent must be a GTK container, as the cast does not check it. With null the view
    // is left without a place, and the host can fetch it through WebViewOf.
    auto* parent_widget = static_cast<GtkWidget*>(parent.native);
    if (parent_widget != nullptr) {
        // The page fills the area the window keeps for it.
        gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
        gtk_container_add(GTK_CONTAINER(parent_widget), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
    }
    auto browser = std::make_shared<WebKitBrowser>(*this, next_id_++, client, view, parent_widget);
    // Signals are connected and the browser is listed before the first load, so no event of that
    // load is missed and a download can be traced to its browser.
    browser->Connect();
    browsers_.push_back(browser);
    // Announced before the load, so the client knows the browser when OnBeforeBrowse or
    // OnLoadStart arrives. If the handler closes it, the LoadUrl below has no effect.
    if (auto handler = client->GetLifeSpanHandler()) {
        handler->OnAfterCreated(browser);
    }
    if (!url.empty()) {
        browser->LoadUrl(url);
    }
    return browser;
}

// The browsers are closed while the context still exists, and context_ becomes null only
// afterwards, so shut_down() is still false during their OnBeforeClose calls.
void WebKitEngine::Shutdown() {
    if (context_ == nullptr) {
        return;
    }
    for (const auto& weak : browsers_) {
        if (auto browser = weak.lock()) {
            browser->Close();
        }
    }
    browsers_.clear();
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
    context_ = nullptr;
    g_clear_object(&extra_ca_);
}

bool WebKitEngine::AcceptCertificate(const std::string& failing_uri, GTlsCertificate* certificate,
                                     GTlsCertificateFlags errors) {
    // errors is a set of bits, and the unknown CA must be the only one. An expired certificate of
    // an unknown CA has 1 | 8 = 9, which differs from 1 and is refused.
    if (extra_ca_ == nullptr || certificate == nullptr || errors != G_TLS_CERTIFICATE_UNKNOWN_CA) {
        return false;
    }
    // 443 applies when the address names no port. An address that cannot be parsed gives null and
    // no exception.
    GSocketConnectable* identity = g_network_address_parse_uri(failing_uri.c_str(), 443, nullptr);
    if (identity == nullptr) {
        return false;
    }
    // Checks the chain against the extra CA and the name against the host of the address; 0 means
    // that no problem was found.
    const GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, identity, extra_ca_);
    const std::string host = g_network_address_get_hostname(G_NETWORK_ADDRESS(identity));
    g_object_unref(identity);
    if (flags != 0) {
        return false;
    }
    // The exception covers this certificate on this host. Another certificate from the same host
    // comes through OnTlsError again.
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
    base::LogRecord(kBrowserLogCategory) << "Certificate of " << host << " accepted from the CA file";
    return true;
}

// Asks the client of the browser whose view started the download. A download that matches no open
// browser has nobody to allow it and is cancelled.
void WebKitEngine::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download,
                                     WebKitEngine* self) {
    std::shared_ptr<WebKitBrowser> owner;
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (const auto& weak : self->browsers_) {
        auto browser = weak.lock();
        // closed() is tested before the pointers are compared, since the view of a closed browser
        // may be freed and its address used again.
        if (browser && !browser->closed() && browser->view() == view) {
            owner = browser;
        }
    }
    WebKitDownloadCallback callback;
    if (owner) {
        if (auto handler = owner->client()->GetDownloadHandler()) {
            WebKitURIRequest* request = webkit_download_get_request(download);
            handler->OnBeforeDownload(*owner, UriOf(request), callback);
        }
    }
    if (!callback.continued) {
        webkit_download_cancel(download);
    }
}

}  // namespace

WebKitEngineOptions WebKitEngineOptionsFromSettings(const std::filesystem::path& extensions_folder) {
    WebKitEngineOptions options;
    options.extensions_folder = extensions_folder;
    options.bridge_origin = GetAdministrationOrigin();
    options.ca_file = GetBrowserCaFile();
    return options;
}

std::unique_ptr<BrowserEngine> MakeWebKitEngine(const WebKitEngineOptions& options) {
    return std::make_unique<WebKitEngine>(options);
}

// The view is borrowed: a caller that keeps it past the browser's Close needs a reference of its
// own.
WebKitWebView* WebViewOf(Browser& browser) {
    auto* webkit = dynamic_cast<WebKitBrowser*>(&browser);
    return webkit && !webkit->closed() ? webkit->view() : nullptr;
}

}  // namespace taliq::browser
