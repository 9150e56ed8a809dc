/*
 * Gives web pages a script function that sends requests out through the sender, and hands the
 * replies to the pages' callbacks. OnContextCreated installs the function; a call passes through
 * Invoke, which picks the command, to Send, which stores the callback under a request number and
 * sends that number along. OnProcessMessageReceived finds the callback again by number and page
 * and calls it with the reply turned into a script object. The pending map holds its own
 * references to callbacks and contexts, so OnContextReleased must be called when a page's context
 * goes, or they stay alive until the bridge is destroyed.
 */
#include "plugin_web/js_bridge.h"

#include <jsc/jsc.h>

#include <cstring>
#include <string>

namespace taliq::browser {

// What the installed function knows about its page. The bridge pointer is not owned, so the bridge
// must outlive every script function that can still be called.
struct JsBridge::PageContext {
    JsBridge* bridge;
    std::uint64_t page_id;
};

JsBridge::JsBridge(Sender sender) : sender_(std::move(sender)) {}

JsBridge::~JsBridge() {
    for (auto& [key, pending] : pending_) {
        g_object_unref(pending.callback);
        g_object_unref(pending.context);
    }
}

void JsBridge::OnContextCreated(JSCContext* context, std::uint64_t page_id) {
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* api = jsc_value_new_object(context, nullptr, nullptr);
    // Owned by the script function: the destroy callback below deletes it when the function is
    // collected.
    auto* page = new PageContext{this, page_id};
    JSCValue* invoke = jsc_value_new_function_variadic(
        context, kBridgeFunctionName, G_CALLBACK(&JsBridge::Invoke), page,
        [](gpointer data) { delete static_cast<PageContext*>(data); }, G_TYPE_NONE);
    jsc_value_object_set_property(api, kBridgeFunctionName, invoke);
    jsc_value_object_set_property(global, kBridgeObjectName, api);
    // The objects now hold one another through their properties, starting from the global object,
    // so the local references can go.
    g_object_unref(invoke);
    g_object_unref(api);
    g_object_unref(global);
}

void JsBridge::OnContextReleased(JSCContext* context) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.context == context) {
            // Both references taken in Send are given back before the entry is erased; erase
            // returns the next valid iterator. Entries of other contexts are kept.
            g_object_unref(it->second.callback);
            g_object_unref(it->second.context);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void JsBridge::Invoke(GPtrArray* arguments, PageContext* page) {
    if (arguments == nullptr || arguments->len == 0) {
        return;
    }
    auto* first = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
    std::string command;
    // A first argument that is no string leaves the command empty, which matches neither name, so
    // the call is ignored.
    if (jsc_value_is_string(first)) {
        gchar* text = jsc_value_to_string(first);
        command = text;
        g_free(text);
    }
    // Each command has its own property to read from the page's object: the account for the query,
    // the success result for the notification.
    if (command == kQueryKeltoMessage) {
        page->bridge->Send(*page, arguments, kQueryKeltoMessage, kInputAccountKey);
    } else if (command == kNotifyOpenCropResultMessage) {
        page->bridge->Send(*page, arguments, kNotifyOpenCropResultMessage,
                           kResultOpenCropSucceededKey);
    }
}

bool JsBridge::Send(PageContext& page, GPtrArray* arguments, const char* command,
                    const char* property) {
    // The page must pass exactly the command, an object and a callback; anything else is dropped
    // before a request number is used up.
    if (arguments->len != 3) {
        return false;
    }
    auto* name = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
    auto* object = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
    auto* callback = static_cast<JSCValue*>(g_ptr_array_index(arguments, 2));
    if (!jsc_value_is_string(name) || !jsc_value_is_object(object) ||
        !jsc_value_is_function(callback)) {
        return false;
    }
    // The current context is set while script calls into native code, so Send has to run inside
    // Invoke and cannot be put off to a later time.
    JSCContext* context = jsc_context_get_current();
    if (context == nullptr) {
        return false;
    }
    // Wraps after 2^31 calls rather than overflow.
    request_counter_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(request_counter_) + 1);
    // The counter is shared by all pages of this bridge, and the page id is part of the key: if
    // page 7 sent request 12, a reply 12 arriving for page 8 finds nothing.
    const auto key = std::make_pair(request_counter_, page.page_id);
    if (pending_.find(key) == pending_.end()) {
        // The context and the callback are borrowed from the running call; without references of
        // their own they could be gone before the reply comes.
        pending_[key] = Pending{static_cast<JSCContext*>(g_object_ref(context)),
                                static_cast<JSCValue*>(g_object_ref(callback))};
    }
    // The property's name holds a dot: it is one key, not a path.
    std::string text;
    JSCValue* value = jsc_value_object_get_property(object, property);
    // A missing property or one that is no string does not stop the request: it goes out with an
    // empty text. A number 5, for example, is sent as "" and not as "5".
    if (value != nullptr && jsc_value_is_string(value)) {
        gchar* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    if (value != nullptr) {
        g_object_unref(value);
    }
    // The receiver must return the number as the first argument of its reply, since that is how
    // the callback is found.
    ProcessMessage message{command, {Value(request_counter_), Value(std::move(text))}};
    const bool sent = sender_ && sender_(page.page_id, message);
    // A query counts as handled even when the sender is empty or refuses; the notification returns
    // what the sender said.
    return std::strcmp(command, kQueryKeltoMessage) == 0 ? true : sent;
}

bool JsBridge::OnProcessMessageReceived(std::uint64_t page_id, const ProcessMessage& message) {
    // False means the message is not a reply for this bridge.
    if (message.name != kQueryKeltoMessage || message.arguments.empty()) {
        return false;
    }
    const std::int32_t request_id = message.arguments[0].Int();
    auto found = pending_.find(std::make_pair(request_id, page_id));
    if (found == pending_.end()) {
        // The request is unknown, for instance because its context has been released. The message
        // still counts as handled.
        return true;
    }
    // Held across the call: the callback may release its own context.
    Pending call{static_cast<JSCContext*>(g_object_ref(found->second.context)),
                 static_cast<JSCValue*>(g_object_ref(found->second.callback))};
    const Value reply = message.arguments.size() > 1 ? message.arguments[1] : Value();
    // The callback gets an object in every case: a missing reply or one that is no dictionary
    // becomes an empty one.
    JSCValue* object = reply.AsDictionary() ? ToJavaScript(call.context, reply)
                                            : jsc_value_new_object(call.context, nullptr, nullptr);
    JSCValue* result = jsc_value_function_call(call.callback, JSC_TYPE_VALUE, object, G_TYPE_NONE);
    if (result != nullptr) {
        g_object_unref(result);
    }
    // A callback that throws must not leave the exception to the next call.
    jsc_context_clear_exception(call.context);
    g_object_unref(object);
    // From the call on, only these own references are used: the script may have led to the map
    // entry being erased, which makes `found` invalid.
    g_object_unref(call.callback);
    g_object_unref(call.context);
    return true;
}

// Returns a new reference that the caller must release. It calls itself for nested values and has
// no depth limit of its own.
JSCValue* JsBridge::ToJavaScript(JSCContext* context, const Value& value) {
    struct Visitor {
        JSCContext* context;
        JSCValue* operator()(std::monostate) const { return jsc_value_new_null(context); }
        JSCValue* operator()(bool v) const { return jsc_value_new_boolean(context, v); }
        JSCValue* operator()(std::int32_t v) const { return jsc_value_new_number(context, v); }
        JSCValue* operator()(double v) const { return jsc_value_new_number(context, v); }
        JSCValue* operator()(const std::string& v) const {
            // Passed with its length, so a zero byte inside the text does not cut it short.
            GBytes* bytes = g_bytes_new(v.data(), v.size());
            JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            return string;
        }
        JSCValue* operator()(const Dictionary& v) const {
            JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
            for (const auto& [key, item] : v) {
                JSCValue* converted = ToJavaScript(context, item);
                // With duplicate keys the last one wins, as each call sets the same property
                // again. The object keeps its own reference, so the local one is dropped.
                jsc_value_object_set_property(object, key.c_str(), converted);
                g_object_unref(converted);
            }
            return object;
        }
        JSCValue* operator()(const List& v) const {
            JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
            for (std::size_t i = 0; i < v.size(); ++i) {
                JSCValue* converted = ToJavaScript(context, v[i]);
                jsc_value_object_set_property_at_index(array, static_cast<guint>(i), converted);
                g_object_unref(converted);
            }
            return array;
        }
        // Binary data has no script form here; the page sees null in its place.
        JSCValue* operator()(const Binary&) const { return jsc_value_new_null(context); }
    };
    return std::visit(Visitor{context}, value.data);
}

}  // namespace taliq::browser
