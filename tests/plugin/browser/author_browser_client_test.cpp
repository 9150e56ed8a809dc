/*
 * Sends messages to CAuthorBrowserClient as if they came from the registration page in a fake
 * browser, and checks the replies. A lookup reads the KELTO users on a worker thread, and its
 * reply is sent when the main loop runs, so a test has to run that loop to see it. The fixture's
 * client keeps the users it has read for later lookups until a registration result arrives;
 * readers_made tells how often it read. Further tests check which origins get an answer and which
 * addresses are handed to the outside opener.
 */
#include "plugin/browser/author_browser_client.h"
#include "plugin/browser/browser_settings.h"

#include <gtest/gtest.h>

#include "main_loop_wait.h"
#include "peers/kelto/kelto_installation.h"
#include "plugin/browser/fake_engine.h"
#include "support/temp_dir.h"

namespace taliq::browser {

// Values in failure messages.
void PrintTo(const Value& value, std::ostream* out) {
    // std::visit needs an overload for whatever type the value holds. Lists and dictionaries call
    // PrintTo again for their items, so nested values are printed to any depth.
    struct Printer {
        std::ostream* out;
        void operator()(std::monostate) const { *out << "null"; }
        void operator()(bool v) const { *out << (v ? "true" : "false"); }
        void operator()(std::int32_t v) const { *out << v; }
        void operator()(double v) const { *out << v; }
        void operator()(const std::string& v) const { *out << '"' << v << '"'; }
        void operator()(const Dictionary& v) const {
            *out << '{';
            for (const auto& [key, item] : v) {
                *out << key << ": ";
                PrintTo(item, out);
                *out << ", ";
            }
            *out << '}';
        }
        void operator()(const List& v) const {
            *out << '[';
            for (const auto& item : v) {
                PrintTo(item, out);
                *out << ", ";
            }
            *out << ']';
        }
        // Prints the size alone, as raw bytes would garble a failure message.
        void operator()(const Binary& v) const { *out << "binary(" << v.bytes.size() << ")"; }
    };
    std::visit(Printer{out}, value.data);
}

namespace {

using peer::kelto::KeltoInstallation;
using peer::kelto::PeerUser;

constexpr const char* kOrigin = "https://admin.taliq.com";
// Lies under kOrigin, so messages from this page are answered. It is also the sender where a test
// names no other.
constexpr const char* kPage = "https://admin.taliq.com/taliq_admin/register/kelto/key";

PeerUser User(std::int32_t id, const std::string& account, const std::string& name,
              bool disabled = false) {
    PeerUser user;
    user.id = id;
    user.account = account;
    user.name = name;
    // The user record holds the flag as a number, 1 for disabled.
    user.disabled = disabled ? 1 : 0;
    return user;
}

// The registration page's browser on the fake engine, its client reading the
// KELTO installation's database.
class AuthorBrowserClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        AuthorBrowserClientOptions options;
        options.administration_origin = kOrigin;
        options.database.location.install_dir = kelto_.root();
        options.database.location.temp_dir = dir_ / "temp";
        // The opener records addresses in opened_ and opens nothing.
        client_ = std::make_shared<CAuthorBrowserClient>(
            options, [this](const std::string& address) { opened_.push_back(address); });
        client_->SetOnOpenCropFinished([this](Browser&) { ++crop_finished_; });
        // The engine returns the general browser type; the cast gives the tests the fake's own
        // calls, such as MessageFromPage and sent_messages.
        browser_ = std::static_pointer_cast<FakeBrowser>(engine_.CreateBrowser({}, client_, kPage));
    }
    // Shuts the engine down while every member still exists. Members declared after engine_ are
    // destroyed before it, and the client's callbacks write to two of them.
    void TearDown() override { engine_.Shutdown(); }

    // Sends a lookup from the page and waits for its reply: its data record.
    Dictionary Query(std::int32_t id, const std::string& text) {
        // Counted before sending: the reply is recognised by the list growing, so replies to
        // earlier lookups cannot end the wait.
        const std::size_t before = browser_->sent_messages().size();
        EXPECT_TRUE(browser_->MessageFromPage({kQueryKeltoMessage, {Value(id), Value(text)}}));
        EXPECT_TRUE(test::RunMainLoopUntil([&] { return browser_->sent_messages().size() > before; }));
        // The failed expectation above does not leave the function, and back() on an empty list is
        // undefined. The empty record returned here equals no expected reply, so the caller's
        // comparison fails too.
        if (browser_->sent_messages().size() <= before) {
            return {};
        }
        // Sent from the thread that runs the main loop, never the worker's.
        EXPECT_EQ(browser_->sender_threads().back(), std::this_thread::get_id());
        const ProcessMessage& reply = browser_->sent_messages().back();
        EXPECT_EQ(reply.name, kQueryKeltoMessage);
        EXPECT_EQ(reply.arguments.size(), 2u);
        // The page's id comes back as the first argument, which ties a reply to its question.
        EXPECT_EQ(reply.arguments[0], Value(id));
        const Dictionary* envelope = reply.arguments[1].AsDictionary();
        // The envelope holds errCode, data and errMsg in this order. ASSERT macros cannot be used
        // in a function that returns a value, hence the explicit failure and return.
        if (envelope == nullptr || envelope->size() != 3) {
            ADD_FAILURE() << "no envelope";
            return {};
        }
        // This code belongs to the envelope and is 0 even when no user is found; the lookup's own
        // code is inside data.
        EXPECT_EQ((*envelope)[0], (std::pair<std::string, Value>{"errCode", Value(0)}));
        EXPECT_EQ((*envelope)[2], (std::pair<std::string, Value>{"errMsg", Value("")}));
        EXPECT_EQ((*envelope)[1].first, "data");
        const Dictionary* data = (*envelope)[1].second.AsDictionary();
        return data ? *data : Dictionary{};
    }

    // Builds the data record a lookup should return, with its entries in the order expected from
    // the client.
    static Dictionary Reply(bool exists, const std::string& name, const std::string& account,
                            int code) {
        return {{kResultAccountExistsKey, Value(exists)},
                {kResultAccountNameKey, Value(name)},
                {kResultAccountKey, Value(account)},
                {kResultErrorCodeKey, Value(std::int32_t{code})}};
    }

    test::TempDir dir_{"ktq-author"};
    // Built from dir_, which must therefore be declared before it.
    KeltoInstallation kelto_{dir_ / "kelto"};
    FakeEngine engine_;
    std::shared_ptr<CAuthorBrowserClient> client_;
    std::shared_ptr<FakeBrowser> browser_;
    std::vector<std::string> opened_;
    int crop_finished_ = 0;
};

TEST_F(AuthorBrowserClientTest, LookupsAnswerFromTheKeltoUsers) {
    kelto_.AddUsers({
        User(10, "zhang", "Li Wei"),
        User(11, "li.wei", "zhang"),
        User(20, "wang1", "王芳"),
        User(21, "wang2", "王芳"),
        User(30, "ghost", "Hidden"),
        User(31, "ghost2", "Shared Name", true),
        User(32, "shared", "Shared Name"),
        User(40, "accounté", "Ümlaut Name"),
    });
    // User 30 is not marked disabled in its record but is put out by this call, while user 31
    // carries the disabled flag. The cases expect both to stay hidden.
    kelto_.ExcludeUser(30, true);
    // A found user's reply repeats the text as typed in the field that matched and takes the other
    // from the database. ZHANG matches the account of user 10 and gives name Li Wei with account
    // ZHANG; li wei matches that user's name and gives name li wei with account zhang.
    struct Case {
        const char* text;
        Dictionary reply;
    };
    const Case cases[] = {
        // The account match wins over another user's name.
        {"zhang", Reply(true, "Li Wei", "zhang", 0)},
        {"Li.Wei", Reply(true, "zhang", "Li.Wei", 0)},
        {"ZHANG", Reply(true, "Li Wei", "ZHANG", 0)},
        {"li wei", Reply(true, "li wei", "zhang", 0)},
        // Two enabled namesakes: the lower id's account, not found, code 1.
        {"王芳", Reply(false, "王芳", "wang1", 1)},
        // Disabled users are never found; an enabled namesake is unique.
        {"ghost", Reply(false, "ghost", "", 0)},
        {"Hidden", Reply(false, "Hidden", "", 0)},
        {"shared name", Reply(true, "shared name", "shared", 0)},
        // Only A-Z fold: other letters must be equal.
        {"ACCOUNTé", Reply(true, "Ümlaut Name", "ACCOUNTé", 0)},
        {"accountÉ", Reply(false, "accountÉ", "", 0)},
        {"ümlaut name", Reply(false, "ümlaut name", "", 0)},
        {"nobody", Reply(false, "nobody", "", 0)},
        {"", Reply(false, "", "", 0)},
    };
    // Raised before each use, so the lookups run under ids 101 to 113 and Query can tell their
    // replies apart.
    std::int32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Query(++id, c.text), c.reply);
    }
    // One read of the users served every lookup.
    EXPECT_EQ(client_->readers_made(), 1u);
}

// The reply is the same as for an unknown user, but it must come without a reader being made. This
// needs a fresh client, where no earlier lookup has read the users.
TEST_F(AuthorBrowserClientTest, AnEmptyTextReadsNoDatabase) {
    EXPECT_EQ(Query(1, ""), Reply(false, "", "", 0));
    EXPECT_EQ(client_->readers_made(), 0u);
}

TEST_F(AuthorBrowserClientTest, TheRegistrationResultMakesTheNextLookupReadAgain) {
    kelto_.AddUser(User(1, "first", "First"));
    EXPECT_EQ(Query(1, "first"), Reply(true, "First", "first", 0));
    kelto_.AddUser(User(2, "late", "Late"));
    // The list read before stays until the registration result.
    EXPECT_EQ(Query(2, "late"), Reply(false, "late", "", 0));

    EXPECT_TRUE(browser_->MessageFromPage({kNotifyOpenCropResultMessage, {Value(3), Value("ok")}}));
    // Checked without running the main loop: the callback has already run when MessageFromPage
    // returns, unlike the reply to a lookup.
    EXPECT_EQ(crop_finished_, 1);
    // The user added before the result message is found now, because that message dropped the list
    // read for the first lookup.
    EXPECT_EQ(Query(4, "late"), Reply(true, "Late", "late", 0));
    EXPECT_EQ(client_->readers_made(), 2u);
    // Passed on every time it arrives.
    EXPECT_TRUE(browser_->MessageFromPage({kNotifyOpenCropResultMessage, {Value(5), Value("")}}));
    // The text that comes with the result makes no difference: ok and an empty text are both
    // passed on.
    EXPECT_EQ(crop_finished_, 2);
}

TEST_F(AuthorBrowserClientTest, AnUnreadableDatabaseFindsNothingAndIsReadAgain) {
    kelto_.AddUser(User(1, "first", "First"));
    const auto database = kelto_.DatabaseFile();
    // With the file moved away the lookup gives the plain not-found reply with code 0. The failed
    // read must not be kept as an empty list, or the lookup after the file is back would still
    // find nobody.
    std::filesystem::rename(database, dir_ / "away.db");
    EXPECT_EQ(Query(1, "first"), Reply(false, "first", "", 0));
    std::filesystem::rename(dir_ / "away.db", database);
    EXPECT_EQ(Query(2, "first"), Reply(true, "First", "first", 0));
}

TEST_F(AuthorBrowserClientTest, OtherMessagesAndOtherSendersAreNotAnswered) {
    kelto_.AddUser(User(1, "first", "First"));
    // MessageFromPage returns false when the client does not take the message. The sender is the
    // address the message claims as its source, and its scheme counts as well as its host.
    struct Case {
        const char* name;
        ProcessMessage message;
        std::string sender;
    };
    const Case cases[] = {
        {"no arguments", {kQueryKeltoMessage, {}}, kPage},
        {"crop result without arguments", {kNotifyOpenCropResultMessage, {}}, kPage},
        {"another name", {"OpenFile", {Value(1), Value("first")}}, kPage},
        {"another origin", {kQueryKeltoMessage, {Value(1), Value("first")}}, "https://evil.example/"},
        {"plain http", {kQueryKeltoMessage, {Value(1), Value("first")}}, "http://admin.taliq.com/"},
        {"crop result from another origin",
         {kNotifyOpenCropResultMessage, {Value(1), Value("ok")}}, "https://evil.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(browser_->MessageFromPage(c.message, c.sender));
    }
    // Neither refused crop result reached the callback.
    EXPECT_EQ(crop_finished_, 0);
    // A query answered afterwards is the first reply: nothing was queued.
    EXPECT_EQ(Query(9, "first"), Reply(true, "First", "first", 0));
    // The single reply belongs to the last query, so none of the refused ones was answered late.
    EXPECT_EQ(browser_->sent_messages().size(), 1u);
}

// Here the sender matches the configured origin exactly and is still refused, because that origin
// is not https.
TEST(AuthorBrowserClientOriginTest, APlainHttpSiteIsNeverAnswered) {
    AuthorBrowserClientOptions options;
    options.administration_origin = "http://admin.taliq.com";
    auto client = std::make_shared<CAuthorBrowserClient>(options, [](const std::string&) {});
    FakeEngine engine;
    auto browser = std::static_pointer_cast<FakeBrowser>(
        engine.CreateBrowser({}, client, "http://admin.taliq.com/register"));
    // The page itself loads; it is its messages that get no answer.
    EXPECT_EQ(browser->url(), "http://admin.taliq.com/register");
    EXPECT_FALSE(browser->MessageFromPage({kQueryKeltoMessage, {Value(1), Value("first")}}));
    EXPECT_FALSE(browser->MessageFromPage({kNotifyOpenCropResultMessage, {Value(2), Value("")}}));
    engine.Shutdown();
}

// In the test-host mode the page comes from the test hosts' site and stays
// inside the wizard; what opens outside goes only over https, since the
// page's addresses may carry the client key.
TEST(AuthorBrowserClientOriginTest, TheTestHostsPageStaysInsideAndOnlyHttpsOpensOutside) {
    AuthorBrowserClientOptions options;
    options.administration_origin = "https://admin.taliq.com";
    // A further origin widens where the page may navigate, not who may use the message bridge.
    options.other_origins = {TestAdministrationOrigin(options.administration_origin)};
    std::vector<std::string> opened;
    auto client =
        std::make_shared<CAuthorBrowserClient>(options, [&](const std::string& address) { opened.push_back(address); });
    FakeEngine engine;
    // The percent signs in the path must survive, as the url is compared unchanged below.
    const std::string page = "http://test.admin.taliq.com:8080/taliq_admin/register/kelto/%61%62?version=1";
    auto browser = std::static_pointer_cast<FakeBrowser>(engine.CreateBrowser({}, client, page));
    EXPECT_EQ(browser->url(), page);
    // The bridge answers the https site only.
    EXPECT_FALSE(browser->MessageFromPage({kQueryKeltoMessage, {Value(1), Value("first")}}));
    EXPECT_FALSE(browser->StartLoad("http://elsewhere.example/?key=ab"));
    EXPECT_FALSE(browser->Popup("http://help.example/register?key=ab"));
    EXPECT_FALSE(browser->StartLoad("https://elsewhere.example/page"));
    EXPECT_EQ(browser->url(), page);
    // Of the three refused addresses the two with http are dropped entirely; the https one is
    // handed to the opener.
    EXPECT_EQ(opened, std::vector<std::string>{"https://elsewhere.example/page"});
    engine.Shutdown();
}

TEST_F(AuthorBrowserClientTest, TheRegistrationBrowserStaysOnTheAdministrationSite) {
    // An address on the same origin loads in the browser. The foreign one after it is cancelled
    // and opened outside, which leaves the url at the first.
    EXPECT_TRUE(browser_->StartLoad("https://admin.taliq.com/next"));
    EXPECT_FALSE(browser_->StartLoad("https://elsewhere.example/page"));
    EXPECT_EQ(browser_->url(), "https://admin.taliq.com/next");
    EXPECT_EQ(opened_, std::vector<std::string>{"https://elsewhere.example/page"});
}

TEST_F(AuthorBrowserClientTest, RepliesAfterTheBrowserClosedAreDropped) {
    kelto_.AddUser(User(1, "first", "First"));
    // The main loop is not run between this and the close, so the reply cannot have been sent
    // before the browser is gone.
    EXPECT_TRUE(browser_->MessageFromPage({kQueryKeltoMessage, {Value(1), Value("first")}}));
    browser_->Close();
    // The client goes with the lookup under way: it waits for it, and the
    // reply it posted finds neither client nor browser.
    std::weak_ptr<CAuthorBrowserClient> gone = client_;
    // Drops the fixture's reference. That the weak pointer expires shows that neither the closed
    // browser nor the lookup still holds the client.
    client_.reset();
    EXPECT_TRUE(gone.expired());
    // Runs whatever is pending without blocking until nothing is left, which gives a posted reply
    // its chance to run before the check that none was sent.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(browser_->sent_messages().empty());
}

}  // namespace
}  // namespace taliq::browser
