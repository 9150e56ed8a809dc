/*
 * Tests the bridge that lets a page's script send named messages out of the web process and get
 * replies through callbacks. Scripts run in a bare JavaScriptCore context; the bridge's sender is
 * replaced by one that stores each message with its page id. A call is numbered and kept pending,
 * the number travels as the first argument, and a reply with the same number is converted to
 * script values and passed to the callback. Replies are fed in by hand, so no second process is
 * needed. The last test covers the conversion of messages to and from GVariant.
 */
#include "plugin_web/js_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace taliq::browser {
namespace {

// A page's JavaScript context with the bridge, as the web process gives it,
// and the messages the bridge sent to the wizard.
class JsBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = jsc_context_new();
        bridge_.OnContextCreated(context_, kPage);
    }
    void TearDown() override { g_object_unref(context_); }

    // Runs `script`; its value as text ("undefined" etc. for the rest).
    std::string Run(const std::string& script, JSCContext* context = nullptr) {
        // The length -1 means that the script ends at its null byte. Both the value and the text
        // made from it belong to the caller, hence the two releases below.
        JSCValue* value = jsc_context_evaluate(context ? context : context_, script.c_str(), -1);
        gchar* text = jsc_value_to_string(value);
        std::string result = text ? text : "";
        g_free(text);
        g_object_unref(value);
        return result;
    }

    static constexpr std::uint64_t kPage = 7;
    // Declared before the bridge, whose sender writes to it, so it is built earlier and destroyed
    // later.
    std::vector<std::pair<std::uint64_t, ProcessMessage>> sent_;
    JsBridge bridge_{[this](std::uint64_t page, const ProcessMessage& message) {
        sent_.emplace_back(page, message);
        return true;
    }};
    JSCContext* context_ = nullptr;
};

const Dictionary kReply = {
    {"errCode", Value(0)},
    {"data",
     Value(Dictionary{{kResultAccountExistsKey, Value(true)},
                      {kResultAccountNameKey, Value("Alice")},
                      {kResultAccountKey, Value("alice")},
                      {kResultErrorCodeKey, Value(0)}})},
    {"errMsg", Value("")},
};

TEST_F(JsBridgeTest, EveryContextHasTheInvokeFunction) {
    EXPECT_EQ(Run("typeof window"), "undefined");  // a bare context has no window
    EXPECT_EQ(Run("typeof KeltoClientJSAPI.invoke"), "function");
}

TEST_F(JsBridgeTest, AQueryIsSentNumberedAndItsReplyReachesTheCallback) {
    // The dot is part of the property's name; it is one flat key and not a nested object.
    // Variables made with var live in the context, so later Run calls can read them.
    Run("var replies = []; KeltoClientJSAPI.invoke('QueryKELTOMessage', "
        "{'client.InputAccount': 'alice'}, function (r) { replies.push(r); });");
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, kPage);
    EXPECT_EQ(sent_[0].second.name, "QueryKELTOMessage");
    EXPECT_EQ(sent_[0].second.arguments, (List{Value(1), Value("alice")}));

    // The reply repeats the call's number, 1, as its first argument, and the data follows as the
    // second.
    ASSERT_TRUE(bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(kReply)}}));
    EXPECT_EQ(Run("replies.length"), "1");
    // The comparison is on text, so the order of the keys counts as well: they must come out as
    // kReply lists them.
    EXPECT_EQ(Run("JSON.stringify(replies[0])"),
              "{\"errCode\":0,\"data\":{\"client.ResultAccountExists\":true,"
              "\"client.ResultAccountName\":\"Alice\",\"client.ResultAccount\":\"alice\","
              "\"client.ResultErrorCode\":0},\"errMsg\":\"\"}");

    // The call stays pending: the same reply again calls the callback again.
    bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(kReply)}});
    EXPECT_EQ(Run("replies.length"), "2");
}

TEST_F(JsBridgeTest, BadCallsSendNothing) {
    // Refused are too few or too many arguments, a third that is no function, a second that is no
    // object, a name that is no string, and a name the bridge does not know.
    const char* calls[] = {
        "KeltoClientJSAPI.invoke()",
        "KeltoClientJSAPI.invoke('QueryKELTOMessage', {})",
        "KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, 3)",
        "KeltoClientJSAPI.invoke('QueryKELTOMessage', 'text', function () {})",
        "KeltoClientJSAPI.invoke(5, {}, function () {})",
        "KeltoClientJSAPI.invoke('Other', {}, function () {})",
        "KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, function () {}, 4)",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        Run(call);
        EXPECT_TRUE(sent_.empty());
    }
    EXPECT_EQ(bridge_.pending_calls(), 0u);
    // The first good call still gets id 1.
    Run("KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, function () {})");
    ASSERT_EQ(sent_.size(), 1u);
    // Number 1 shows that refused calls use up no number. The absent account is sent as an empty
    // string, so the message keeps its two arguments.
    EXPECT_EQ(sent_[0].second.arguments, (List{Value(1), Value("")}));
}

TEST_F(JsBridgeTest, TheResultNoticeCarriesItsPropertyAndShareTheCounter) {
    Run("KeltoClientJSAPI.invoke('QueryKELTOMessage', {'client.InputAccount': 7}, function () {});"
        "KeltoClientJSAPI.invoke('NotifyOpenTaliqCropResultMessage', "
        "{'client.ResultOpenCropSuccessed': 'ok', client: {InputAccount: 'x'}}, function () {});");
    ASSERT_EQ(sent_.size(), 2u);
    // A property that is not a string is sent empty.
    EXPECT_EQ(sent_[0].second.arguments, (List{Value(1), Value("")}));
    EXPECT_EQ(sent_[1].second.name, "NotifyOpenTaliqCropResultMessage");
    // Both kinds of message draw numbers from one counter, so this one gets 2. The nested client
    // object adds nothing to the arguments.
    EXPECT_EQ(sent_[1].second.arguments, (List{Value(2), Value("ok")}));
}

TEST_F(JsBridgeTest, RepliesConvertListsDictionariesAndBinary) {
    Run("var got; KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, function (r) { got = r; });");
    Dictionary reply = {
        {"list", Value(List{Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"b", Value(2.5)}})})},
        {"blob", Value(Binary{"\x01\x02"})},
        {"none", Value()},
        {"text", Value("中文")},
    };
    bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(reply)}});
    EXPECT_EQ(Run("Array.isArray(got.list) + ':' + got.list[0].a + ':' + got.list[1].b"),
              "true:1:2.5");
    EXPECT_EQ(Run("got.blob === null && got.none === null"), "true");
    EXPECT_EQ(Run("got.text"), "中文");
}

TEST_F(JsBridgeTest, RepliesForOtherPagesIdsOrGoneContextsAreIgnored) {
    Run("var count = 0; KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, function () { count++; });");
    // The return value tells whether the message was one of the bridge's, not whether a callback
    // ran. Another page or an unknown number still gives true; an unknown name or a missing number
    // gives false.
    EXPECT_TRUE(bridge_.OnProcessMessageReceived(kPage + 1, {"QueryKELTOMessage", {Value(1), Value(kReply)}}));
    EXPECT_TRUE(bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(9), Value(kReply)}}));
    EXPECT_FALSE(bridge_.OnProcessMessageReceived(kPage, {"Other", {Value(1)}}));
    EXPECT_FALSE(bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {}}));
    EXPECT_EQ(Run("count"), "0");

    // The page goes: a late reply finds nothing.
    bridge_.OnContextReleased(context_);
    EXPECT_EQ(bridge_.pending_calls(), 0u);
    EXPECT_TRUE(bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(kReply)}}));
    EXPECT_EQ(Run("count"), "0");
}

TEST_F(JsBridgeTest, ACallbackThatThrowsLeavesTheNextReplyWorking) {
    Run("var n = 0; KeltoClientJSAPI.invoke('QueryKELTOMessage', {}, function () { n++; throw 1; });");
    bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(kReply)}});
    bridge_.OnProcessMessageReceived(kPage, {"QueryKELTOMessage", {Value(1), Value(kReply)}});
    // Two replies, two runs: the exception from the first neither removes the pending call nor
    // blocks the second.
    EXPECT_EQ(Run("n"), "2");
}

TEST(ProcessMessageVariant, RoundTripsEveryValueAndRefusesOtherShapes) {
    ProcessMessage message{"QueryKELTOMessage",
                           {Value(3), Value(Dictionary{{"k", Value(List{Value(true), Value(1.5),
                                                                        Value(Binary{std::string("\0x", 2)}),
                                                                        Value()})}})}};
    // A new variant starts with a floating reference; sinking it makes the reference ours, which
    // the later unref gives back.
    GVariant* variant = g_variant_ref_sink(ToVariant(message));
    ProcessMessage back;
    ASSERT_TRUE(FromVariant(variant, back));
    EXPECT_EQ(back.name, message.name);
    EXPECT_EQ(back.arguments, message.arguments);
    g_variant_unref(variant);

    // A valid variant of the wrong type, a string and an integer, must be refused by its shape
    // before anything is read from it.
    GVariant* other = g_variant_ref_sink(g_variant_new("(si)", "x", 1));
    EXPECT_FALSE(FromVariant(other, back));
    g_variant_unref(other);
    EXPECT_FALSE(FromVariant(nullptr, back));

    // A reply nested deeper than any page's is refused, not followed.
    Value deep;
    // Wraps an empty value in 100 lists, one inside the other. Building the variant has no such
    // limit; the refusal comes when it is read back.
    for (int i = 0; i < 100; ++i) {
        deep = Value(List{deep});
    }
    GVariant* nested = g_variant_ref_sink(ToVariant({"QueryKELTOMessage", {deep}}));
    EXPECT_FALSE(FromVariant(nested, back));
    g_variant_unref(nested);
}

}  // namespace
}  // namespace taliq::browser
