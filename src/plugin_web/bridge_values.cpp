/*
 * Translates Value trees to GVariants and back. ToVariant puts the name and the encoded arguments
 * into one tuple; FromVariant checks the tuple's type and lets Decode rebuild the arguments.
 * Encode and Decode mirror each other (null is the empty tuple, a dictionary a{sv}, a list av,
 * binary ay), so a new kind of value has to be added to both. Encode returns floating references
 * which the enclosing container takes over, while the decoding side releases each child it takes
 * out.
 */
#include "plugin_web/bridge_values.h"

#include <glib.h>

namespace taliq::browser {
namespace {

// Deeper trees are refused: a page's reply never nests this far, and the
// conversion recurses.
constexpr int kMaxDepth = 64;

GVariant* Encode(const Value& value) {
    struct Visitor {
        GVariant* operator()(std::monostate) const { return g_variant_new_tuple(nullptr, 0); }
        GVariant* operator()(bool v) const { return g_variant_new_boolean(v); }
        GVariant* operator()(std::int32_t v) const { return g_variant_new_int32(v); }
        GVariant* operator()(double v) const { return g_variant_new_double(v); }
        GVariant* operator()(const std::string& v) const {
            // GVariant strings must be valid UTF-8; bad bytes become U+FFFD, so such text does not
            // come back unchanged. The new string is handed over, not copied.
            return g_variant_new_take_string(g_utf8_make_valid(v.data(), static_cast<gssize>(v.size())));
        }
        GVariant* operator()(const Dictionary& v) const {
            GVariantBuilder builder;
            // The full type is given because an empty dictionary has no item to infer it from; the
            // same holds for the list below.
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
            for (const auto& [key, item] : v) {
                gchar* valid = g_utf8_make_valid(key.data(), static_cast<gssize>(key.size()));
                g_variant_builder_add(&builder, "{sv}", valid, Encode(item));
                // Unlike the take_string call above, the builder copies the key, so this one is
                // freed here.
                g_free(valid);
            }
            return g_variant_builder_end(&builder);
        }
        GVariant* operator()(const List& v) const {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
            for (const auto& item : v) {
                g_variant_builder_add(&builder, "v", Encode(item));
            }
            return g_variant_builder_end(&builder);
        }
        GVariant* operator()(const Binary& v) const {
            return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.bytes.data(), v.bytes.size(), 1);
        }
    };
    return std::visit(Visitor{}, value.data);
}

bool Decode(GVariant* variant, Value& value, int depth) {
    // The argument list itself is depth 0 and its items are depth 1, so a value at depth 64 still
    // passes and one at depth 65 fails the whole message.
    if (depth > kMaxDepth) {
        return false;
    }
    if (g_variant_is_of_type(variant, G_VARIANT_TYPE_UNIT)) {
        value = Value();
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_BOOLEAN)) {
        value = Value(static_cast<bool>(g_variant_get_boolean(variant)));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_INT32)) {
        value = Value(static_cast<std::int32_t>(g_variant_get_int32(variant)));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_DOUBLE)) {
        value = Value(g_variant_get_double(variant));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
        gsize length = 0;
        const gchar* text = g_variant_get_string(variant, &length);
        value = Value(std::string(text, length));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE("a{sv}"))) {
        Dictionary dictionary;
        GVariantIter iter;
        g_variant_iter_init(&iter, variant);
        const gchar* key = nullptr;
        GVariant* item = nullptr;
        // The & borrows the key from the variant without a copy, while each item comes with a
        // reference of its own. That reference is dropped before the result is checked, so the
        // early return leaks nothing.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &item)) {
            Value decoded;
            const bool ok = Decode(item, decoded, depth + 1);
            g_variant_unref(item);
            if (!ok) {
                return false;
            }
            // Appended without a lookup: the order stays as sent and duplicate keys are all kept.
            dictionary.emplace_back(key, std::move(decoded));
        }
        value = Value(std::move(dictionary));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE("av"))) {
        List list;
        GVariantIter iter;
        g_variant_iter_init(&iter, variant);
        GVariant* item = nullptr;
        while (g_variant_iter_next(&iter, "v", &item)) {
            Value decoded;
            const bool ok = Decode(item, decoded, depth + 1);
            g_variant_unref(item);
            if (!ok) {
                return false;
            }
            list.push_back(std::move(decoded));
        }
        value = Value(std::move(list));
    } else if (g_variant_is_of_type(variant, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(variant, &length, 1);
        value = Value(Binary{std::string(static_cast<const char*>(bytes), length)});
    } else {
        // Other types, such as int64 or a plain string array, are refused rather than converted,
        // and one of them anywhere fails the whole message.
        return false;
    }
    return true;
}

}  // namespace

// No conversion between number types: a Value holding the double 3.0 gives 0 here.
std::int32_t Value::Int() const {
    const auto* v = std::get_if<std::int32_t>(&data);
    return v ? *v : 0;
}

std::string Value::String() const {
    const auto* v = std::get_if<std::string>(&data);
    return v ? *v : std::string();
}

GVariant* ToVariant(const ProcessMessage& message) {
    GVariant* arguments = Encode(Value(message.arguments));
    gchar* name = g_utf8_make_valid(message.name.data(), static_cast<gssize>(message.name.size()));
    // Both children are floating, and the tuple takes them over, so nothing is released here.
    GVariant* tuple[] = {g_variant_new_take_string(name), arguments};
    return g_variant_new_tuple(tuple, 2);
}

bool FromVariant(GVariant* variant, ProcessMessage& message) {
    // After this check both children are known to exist and to have the types read below.
    if (variant == nullptr || !g_variant_is_of_type(variant, G_VARIANT_TYPE("(sav)"))) {
        return false;
    }
    GVariant* name = g_variant_get_child_value(variant, 0);
    GVariant* arguments = g_variant_get_child_value(variant, 1);
    Value decoded;
    const bool ok = Decode(arguments, decoded, 0);
    // Copied before the child is released. The name is stored before the decoding result is
    // checked, so a caller may use the message only after a true return; on false the arguments
    // are left as they were.
    message.name = g_variant_get_string(name, nullptr);
    g_variant_unref(name);
    g_variant_unref(arguments);
    if (!ok || decoded.AsList() == nullptr) {
        return false;
    }
    message.arguments = *decoded.AsList();
    return true;
}

}  // namespace taliq::browser
