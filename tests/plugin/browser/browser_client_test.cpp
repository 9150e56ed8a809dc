/*
 * Checks the general browser client, the handler that keeps a browser on one origin, the functions
 * that work out origins, and the setup that starts and ends the engine. A fake engine passes load,
 * popup and close events to the client and logs its own closing steps, so the tests can compare
 * whole sequences. BrowserSetup asks for an engine only when the extension module beside the
 * program has the right version, and on shutdown closes the browsers before the engine. The static
 * configuration is shared by the whole process, so the test that loads one resets it before and
 * after.
 */
#include "plugin/browser/browser_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/base/config/static_config.h"
#include "common/base/system/version.h"
#include "plugin/browser/browser_settings.h"
#include "plugin/browser/browser_setup.h"
#include "plugin/browser/fake_engine.h"
#include "platform/system_info/version_record.h"
#include "support/temp_dir.h"

namespace taliq::browser {
namespace {

// A window's browser on the fake engine, with what its callbacks and
// shell-open saw.
class BrowserClientTest : public ::testing::Test {
protected:
    // The callbacks write into one list, so the order of different events can be compared as well
    // as their number.
    void SetUp() override {
        client_ = std::make_shared<BrowserClient>(
            [this](const std::string& address) { opened_.push_back(address); });
        client_->SetOnLoadStart([this](Browser&) { events_.push_back("start"); });
        client_->SetOnLoadEnd([this](Browser&) { events_.push_back("end"); });
        client_->SetOnLoadError([this](Browser&) { events_.push_back("error"); });
    }

    // Creating a browser already begins loading its address, which puts a start into events_
    // before the test does anything more. All browsers made here share client_.
    std::shared_ptr<FakeBrowser> Create(const std::string& url = "https://admin.taliq.com/a") {
        auto browser = engine_.CreateBrowser({}, client_, url);
        return std::static_pointer_cast<FakeBrowser>(browser);
    }

    FakeEngine engine_;
    std::shared_ptr<BrowserClient> client_;
    std::vector<std::string> opened_;
    std::vector<std::string> events_;
};

TEST_F(BrowserClientTest, APopupOpensOutsideAndNoEngineWindow) {
    auto browser = Create();
    EXPECT_FALSE(browser->Popup("https://help.taliq.com/x"));
    // Refusing the popup and opening the address outside are separate effects, so both are
    // checked.
    EXPECT_EQ(browser->opened_windows(), 0u);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://help.taliq.com/x"});
}

TEST_F(BrowserClientTest, LoadEventsReachTheWindowForTheMainFrameOnly) {
    struct Case {
        const char* name;
        std::function<void(FakeBrowser&)> drive;
        std::vector<std::string> events;
        std::size_t blank_pages;
    };
    const Case cases[] = {
        {"a page loads", [](FakeBrowser& b) { b.FinishLoad(); }, {"start", "end"}, 0},
        {"a sub-frame's load is not the window's",
         [](FakeBrowser& b) {
             // The false marks a sub-frame. Neither its start nor its end may be reported, so the
             // one start from Create is all that remains.
             b.StartLoad("https://ads.example/frame", false);
             b.FinishLoad(200, false);
         },
         {"start"}, 0},
        {"about:blank starts but never ends",
         [](FakeBrowser& b) {
             // Gives the second start. An end for about:blank would be misleading, because that is
             // also the page put up after a failed load.
             b.LoadUrl("about:blank");
             b.FinishLoad();
         },
         {"start", "start"}, 0},
        {"an aborted load leaves the page as it was",
         [](FakeBrowser& b) { b.FailLoad(kLoadAborted, "aborted"); }, {"start"}, 0},
        {"any other failure leaves a blank page and the error block",
         [](FakeBrowser& b) { b.FailLoad(-105, "name not resolved"); },
         {"start", "start", "error"}, 1},
        {"a TLS failure is a failure", [](FakeBrowser& b) { b.FailLoad(-200, "cert"); },
         {"start", "start", "error"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before Create, since creating the browser adds the first event.
        events_.clear();
        auto browser = Create();
        c.drive(*browser);
        // For a failed load the sequence is the start from Create, the start of the blank page,
        // and then the error. An aborted load adds nothing to the first start.
        EXPECT_EQ(events_, c.events);
        ASSERT_EQ(browser->loaded_html().size(), c.blank_pages);
        if (c.blank_pages > 0) {
            // The blank page is a single space shown under about:blank.
            EXPECT_EQ(browser->loaded_html()[0], std::make_pair(std::string(" "), std::string("about:blank")));
        }
        // Closed within the round, so that the next browser does not meet one left open on the
        // same client.
        browser->Close();
    }
}

TEST_F(BrowserClientTest, NoDownloadStartsAndNoContextMenuShows) {
    auto browser = Create();
    EXPECT_FALSE(browser->Download("https://admin.taliq.com/file.zip"));
    EXPECT_EQ(browser->ContextMenu(5), 0u);
    // A refused download is not handed to the outside opener either.
    EXPECT_TRUE(opened_.empty());
}

TEST_F(BrowserClientTest, TheBrowserIsKnownFromCreationToClose) {
    client_->LoadURL("https://admin.taliq.com/early");  // no browser yet: nothing loads
    EXPECT_EQ(client_->GetBrowser(), nullptr);
    auto browser = Create();
    EXPECT_EQ(client_->GetBrowser(), browser);
    client_->LoadURL("https://admin.taliq.com/b");
    // Holds neither the address given at creation nor the early one, which was dropped and not
    // kept for later.
    EXPECT_EQ(browser->loaded_urls(), std::vector<std::string>{"https://admin.taliq.com/b"});
    browser->Close();
    EXPECT_EQ(client_->GetBrowser(), nullptr);
}

TEST_F(BrowserClientTest, ShutdownClosesEveryBrowserBeforeTheEngineEnds) {
    auto first = Create();
    auto second = Create();
    first->Close();
    engine_.Shutdown();
    // The first browser is closed by hand and appears once, so shutdown does not close it again.
    // The second is closed by the shutdown, and the engine's own end comes last.
    EXPECT_EQ(engine_.events(), (std::vector<std::string>{"close 1", "close 2", "shutdown"}));
    EXPECT_TRUE(second->closed());
    EXPECT_EQ(client_->GetBrowser(), nullptr);
    // After its shutdown the engine makes no more browsers and returns null.
    EXPECT_EQ(engine_.CreateBrowser({}, client_, "https://admin.taliq.com/"), nullptr);
}

TEST(SameOriginRequestHandlerTest, OtherAddressesGoOutside) {
    std::vector<std::string> opened;
    // The client has no opener. The handler is called directly below, and the browser serves just
    // as its argument.
    auto client = std::make_shared<BrowserClient>();
    SameOriginRequestHandler handler("https://admin.taliq.com",
                                     [&](const std::string& a) { opened.push_back(a); });
    FakeEngine engine;
    auto browser = engine.CreateBrowser({}, client, "");
    struct Case {
        const char* url;
        bool cancelled;
    };
    // Whole origins are compared, not the text of the address: admin.taliq.com.evil.example begins
    // with the allowed address and another case carries it in the query, yet both are cancelled.
    // Letter case in the host does not matter, while scheme and port do. about:blank passes
    // although it has no origin.
    const Case cases[] = {
        {"https://admin.taliq.com/register?x=1", false},
        {"https://ADMIN.taliq.com/upper", false},
        {"about:blank", false},
        {"http://admin.taliq.com/plain", true},
        {"https://admin.taliq.com:8443/port", true},
        {"https://admin.taliq.com.evil.example/", true},
        {"https://evil.example/?https://admin.taliq.com", true},
        {"javascript:alert(1)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        EXPECT_EQ(handler.OnBeforeBrowse(*browser, c.url), c.cancelled);
        // A cancelled address reaches the opener exactly once, an allowed one not at all.
        EXPECT_EQ(opened.size(), c.cancelled ? 1u : 0u);
    }
    browser->Close();
}

TEST(OriginTest, OriginsAreSchemeHostAndPort) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // Path, query, fragment and user name are dropped, and scheme and host become lower case. A
    // port that is written out stays, even the default one: http with :80 keeps it. An address
    // without a host gives an empty origin.
    const Case cases[] = {
        {"https://admin.taliq.com/register?x=1#y", "https://admin.taliq.com"},
        {"HTTPS://Admin.Taliq.COM:8443", "https://admin.taliq.com:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1:80"},
        {"https://user:pw@admin.taliq.com/", "https://admin.taliq.com"},
        {"about:blank", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OriginOf(c.url), c.origin);
    }
}

// The scheme becomes http, the host gets test. in front, and the port becomes 8080 whatever it
// was, so 8443 is replaced. An empty origin stays empty and does not turn into an address without
// a host.
TEST(OriginTest, TheTestHostsSiteIsTheSameHostOverHttpOn8080) {
    EXPECT_EQ(TestAdministrationOrigin("https://Admin.Taliq.com"), "http://test.admin.taliq.com:8080");
    EXPECT_EQ(TestAdministrationOrigin("https://admin.taliq.com:8443"), "http://test.admin.taliq.com:8080");
    EXPECT_EQ(TestAdministrationOrigin(""), "");
}

TEST(OriginTest, TheAdministrationOriginComesFromTheStaticConfiguration) {
    test::TempDir dir("ktq-origin");
    // Drops whatever an earlier test in this process may have loaded, so the defaults are what is
    // read next.
    base::ResetStaticConfig();
    EXPECT_EQ(GetAdministrationOrigin(), kDefaultAdministrationOrigin);
    EXPECT_EQ(GetBrowserCaFile(), std::filesystem::path());
    test::WriteFile(dir / "StaticConfig",
                    "AdministrationOrigin https://Admin.Test.example:8443/anything\n"
                    "BrowserCaFile /tmp/ca.pem\n");
    base::LoadStaticConfig(dir / "StaticConfig");
    // The configured value is cut down to its origin: the path goes and the host becomes lower
    // case.
    EXPECT_EQ(GetAdministrationOrigin(), "https://admin.test.example:8443");
    EXPECT_EQ(GetBrowserCaFile(), std::filesystem::path("/tmp/ca.pem"));
    // Leaves the defaults for the tests that run after this one.
    base::ResetStaticConfig();
}

// The program folder as installed, with the module copied in and its version
// record set.
class BrowserSetupTest : public ::testing::Test {
public:
    // These helpers are public because the lambdas in the case tables call them through a
    // BrowserSetupTest reference, which protected access would not allow from a test's derived
    // class.
    std::filesystem::path Folder() const { return dir_ / "bin"; }
    std::filesystem::path Module() const {
        return Folder() / kWebExtensionsFolderName / kWebExtensionModuleName;
    }
    // Any text that is not empty asks for a module of another version; the text itself is not
    // used.
    void Install(const std::string& version_tweak = "") {
        std::filesystem::create_directories(Module().parent_path());
        std::filesystem::copy_file(WEB_EXTENSION_MODULE, Module(),
                                   std::filesystem::copy_options::overwrite_existing);
        if (!version_tweak.empty()) {
            // Another build's module: its record's last part differs.
            std::string bytes = test::ReadFile(Module());
            // Searches for exactly 8 bytes, so a zero byte in the magic would not cut the search
            // short.
            const auto at = bytes.find(platform::kVersionMagic, 0, 8);
            ASSERT_NE(at, std::string::npos);
            // The record follows the 8 magic bytes, and offset 6 lies in its last part. Adding one
            // makes the byte differ whatever it held before, while the rest of the module stays as
            // built.
            bytes[at + 8 + 6] = static_cast<char>(bytes[at + 8 + 6] + 1);
            test::WriteFile(Module(), bytes);
        }
    }
    // Pairs the folder with the version of the running test program, which the module as built has
    // to match.
    BrowserSetupOptions Options() const { return {Folder(), base::GetModuleVersion()}; }

protected:
    test::TempDir dir_{"ktq-bsetup"};
};

TEST_F(BrowserSetupTest, UsableOnlyWithTheModuleOfThisVersion) {
    struct Case {
        const char* name;
        std::function<void(BrowserSetupTest&)> prepare;
        bool usable;
    };
    const Case cases[] = {
        {"nothing beside the program", [](BrowserSetupTest&) {}, false},
        {"an empty extensions folder",
         [](BrowserSetupTest& t) { std::filesystem::create_directories(t.Module().parent_path()); },
         false},
        {"a module without a version record",
         [](BrowserSetupTest& t) {
             std::filesystem::create_directories(t.Module().parent_path());
             // The file exists under the right name but holds no version record, so being present
             // is not enough.
             test::WriteFile(t.Module(), "not a module");
         },
         false},
        {"a module of another version", [](BrowserSetupTest& t) { t.Install("other"); }, false},
        {"the module as built", [](BrowserSetupTest& t) { t.Install(); }, true},
        {"the module's path is a folder",
         [](BrowserSetupTest& t) { std::filesystem::create_directories(t.Module()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the round before installed; otherwise a usable module could remain for a
        // case that expects none.
        std::filesystem::remove_all(Folder());
        c.prepare(*this);
        BrowserSetup setup(Options());
        // Whether the engine can be used is settled on construction, before any engine is made.
        EXPECT_EQ(setup.usable(), c.usable);
        int made = 0;
        // The factory is given the folder that holds the module, not the path of the module.
        setup.InitializeBrowserComponent([&](const std::filesystem::path& folder) {
            ++made;
            EXPECT_EQ(folder, Module().parent_path());
            return std::make_unique<FakeEngine>();
        });
        // An unusable engine is never started.
        EXPECT_EQ(made, c.usable ? 1 : 0);
        EXPECT_EQ(setup.engine() != nullptr, c.usable);
    }
}

TEST_F(BrowserSetupTest, AFailedStartLeavesTheWizardWithoutBrowser) {
    Install();
    // The factory can fail by throwing or by returning null, and both must end the same way. The
    // exception must not leave InitializeBrowserComponent, or the test would fail on it.
    for (bool throws : {true, false}) {
        BrowserSetup setup(Options());
        ASSERT_TRUE(setup.usable());
        setup.InitializeBrowserComponent([&](const std::filesystem::path&) -> std::unique_ptr<BrowserEngine> {
            if (throws) {
                throw std::runtime_error("no display");
            }
            return nullptr;
        });
        // The setup was usable before the attempt, so the failed start is what withdrew it.
        EXPECT_FALSE(setup.usable());
        EXPECT_EQ(setup.engine(), nullptr);
        // Shutdown may be called even though no engine was ever started.
        setup.Shutdown();
    }
}

TEST_F(BrowserSetupTest, ShutdownClosesTheBrowsersFirst) {
    Install();
    BrowserSetup setup(Options());
    // Borrowed from the setup, which owns the engine, so it must not be used once Shutdown has
    // run.
    FakeEngine* engine = nullptr;
    setup.InitializeBrowserComponent([&](const std::filesystem::path&) {
        auto made = std::make_unique<FakeEngine>();
        engine = made.get();
        return made;
    });
    ASSERT_NE(engine, nullptr);
    auto client = std::make_shared<BrowserClient>();
    auto browser = engine->CreateBrowser({}, client, "https://admin.taliq.com/");
    ASSERT_TRUE(browser);
    // Fetched before the shutdown, because the engine is given up there and the log has to be read
    // afterwards.
    auto events = engine->event_log();
    setup.Shutdown();
    EXPECT_EQ(*events, (std::vector<std::string>{"close 1", "shutdown"}));
    EXPECT_TRUE(browser->closed());
    EXPECT_EQ(setup.engine(), nullptr);
}

}  // namespace
}  // namespace taliq::browser
