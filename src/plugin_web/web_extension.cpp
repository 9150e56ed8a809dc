// KeltoTaliqPluginWeb: the module WebKit's web process loads for the wizard's
// browsers. It gives the administration site's pages the JavaScript bridge
// and carries its messages as WebKit user messages. The wizard names the one
// origin the bridge serves (its initialisation data, "https://host[:port]");
// other pages and frames get no bridge.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>

#include "plugin_web/js_bridge.h"

namespace {

using taliq::browser::JsBridge;
using taliq::browser::ProcessMessage;

// One instance serves the whole web process. `origin` stays empty unless the wizard passed a
// string, and then no page gets the bridge. Each entry in `contexts` owns a reference, given back
// in ReleaseContext.
struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::string origin;
    std::unique_ptr<JsBridge> bridge;
    // The context the bridge lives in, per page; replaced when the page loads
    // another document.
    std::map<std::uint64_t, JSCContext*> contexts;
};

Extension& State() {
    static Extension state;
    return state;
}

// "scheme://host[:port]" of an address; empty when it has none.
std::string OriginOf(const char* address) {
    if (address == nullptr) {
        return {};
    }
    GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
        if (uri != nullptr) {
            g_uri_unref(uri);
        }
        return {};
    }
    std::string origin = std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri);
    // GLib gives -1 when the address names no port. A port that is written out is kept, so the
    // wizard's origin must be written in the same form to match.
    if (g_uri_get_port(uri) > 0) {
        origin += ":" + std::to_string(g_uri_get_port(uri));
    }
    g_uri_unref(uri);
    return origin;
}

// Does nothing for a page without a bridge. The bridge forgets its calls while the reference still
// keeps the context alive; the erase comes last because `found` is read until then.
void ReleaseContext(std::uint64_t page_id) {
    auto found = State().contexts.find(page_id);
    if (found != State().contexts.end()) {
        State().bridge->OnContextReleased(found->second);
        g_object_unref(found->second);
        State().contexts.erase(found);
    }
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
    if (!webkit_frame_is_main_frame(frame)) {
        return;
    }
    const std::uint64_t page_id = webkit_web_page_get_id(page);
    // Runs before the origin is checked: a page that moves on to another origin must lose its old
    // context even though it gets no new one. Subframes have returned above, as they share the
    // page's id and would drop the main frame's calls.
    ReleaseContext(page_id);
    const std::string origin = OriginOf(webkit_frame_get_uri(frame));
    // OriginOf is empty for an address without a host, such as "about:blank"; the first test keeps
    // that from matching an unset origin.
    if (State().origin.empty() || origin != State().origin ||
        origin.rfind("https://", 0) != 0) {
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    State().contexts[page_id] = context;
    State().bridge->OnContextCreated(context, page_id);
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    ProcessMessage decoded;
    if (!taliq::browser::FromVariant(webkit_user_message_get_parameters(message), decoded)) {
        return FALSE;
    }
    return State().bridge->OnProcessMessageReceived(webkit_web_page_get_id(page), decoded);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
}

bool SendToWizard(std::uint64_t page_id, const ProcessMessage& message) {
    WebKitWebPage* page = webkit_web_extension_get_page(State().extension, page_id);
    if (page == nullptr) {
        return false;
    }
    WebKitUserMessage* user_message =
        webkit_user_message_new(message.name.c_str(), taliq::browser::ToVariant(message));
    // No callback is given, so true means handed to WebKit, not received by the wizard.
    webkit_web_page_send_message_to_view(page, user_message, nullptr, nullptr, nullptr);
    return true;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
    Extension& state = State();
    state.extension = extension;
    if (user_data != nullptr &&
        g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING)) {
        state.origin = g_variant_get_string(const_cast<GVariant*>(user_data), nullptr);
    }
    // Made before the signals are connected, because their handlers use the bridge without a null
    // check.
    state.bridge = std::make_unique<JsBridge>(&SendToWizard);
    g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(OnWindowObjectCleared), nullptr);
}
