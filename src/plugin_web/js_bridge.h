#pragma once

// The JavaScript bridge the wizard's web pages call:
//
//   KeltoClientJSAPI.invoke(command, object, callback)
//
// Each call becomes a process message to the wizard ("QueryKELTOMessage" with
// the object's "client.InputAccount", or "NotifyOpenTaliqCropResultMessage"
// with its "client.ResultOpenCropSuccessed"), numbered from 1; the wizard's
// reply to a query, a dictionary, reaches the callback as a JavaScript object.
// Calls stay pending until their page's context goes, so a repeated reply
// calls the callback again. Written on JavaScriptCore's GLib interface, so
// it runs in the web process and, in tests, on a bare context. One thread.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "plugin_web/bridge_values.h"

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _GPtrArray GPtrArray;

namespace taliq::browser {

class JsBridge {
public:
    // Sends a message to the wizard from the page `page_id`; false when it
    // could not be sent.
    using Sender = std::function<bool(std::uint64_t page_id, const ProcessMessage& message)>;

    explicit JsBridge(Sender sender);
    ~JsBridge();
    JsBridge(const JsBridge&) = delete;
    JsBridge& operator=(const JsBridge&) = delete;

    // Puts window.KeltoClientJSAPI.invoke into the context of a page.
    void OnContextCreated(JSCContext* context, std::uint64_t page_id);
    // Forgets the calls made in the context.
    void OnContextReleased(JSCContext* context);
    // A message from the wizard to the page; false when it is not the bridge's.
    bool OnProcessMessageReceived(std::uint64_t page_id, const ProcessMessage& message);

    std::size_t pending_calls() const { return pending_.size(); }

    // The JavaScript form of a reply value: dictionaries become objects, lists
    // arrays, binary values null. A new reference.
    static JSCValue* ToJavaScript(JSCContext* context, const Value& value);

private:
    struct PageContext;
    struct Pending {
        JSCContext* context = nullptr;  // referenced
        JSCValue* callback = nullptr;   // referenced
    };

    static void Invoke(GPtrArray* arguments, PageContext* page);
    bool Send(PageContext& page, GPtrArray* arguments, const char* command, const char* property);

    Sender sender_;
    std::int32_t request_counter_ = 0;
    // (request id, page id): the order calls and replies are matched in.
    std::map<std::pair<std::int32_t, std::uint64_t>, Pending> pending_;
};

}  // namespace taliq::browser
