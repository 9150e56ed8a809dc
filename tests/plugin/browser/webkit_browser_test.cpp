// The registration browser on WebKitGTK in a bare window: the Taliq test
// peer serves the administration site's page over HTTPS, the page asks the
// bridge for a KELTO account and shows the reply.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main_loop_wait.h"
#include "peers/kelto/kelto_installation.h"
#include "peers/taliq/authorization_page.h"
#include "peers/taliq/http_peer.h"
#include "plugin/browser/author_browser_client.h"
#include "plugin/browser/webkit_engine.h"
#include "support/temp_dir.h"
#include "plugin/support/virtual_display.h"

// Memory the desktop libraries keep for the life of the process (font
// configuration, the accessibility bus) and what WebKit and JavaScriptCore
// allocate inside themselves (their garbage-collected heap is out of the
// leak checker's sight). An object of ours that leaks is still reported: its
// own allocation is not made by these libraries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n";
}
// The slow unwinder that finds the desktop library an allocation came from is
// chosen for the whole plugin test program (gtk_kit_test.cpp).

namespace taliq::browser {
namespace {

using peer::kelto::KeltoInstallation;
using peer::kelto::PeerUser;

class WebKitBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::EnsureDisplay();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        peer::AddAuthorizationPage(peer_.router());
        peer_.certificates().WriteCaBundle(dir_ / "ca.pem");
        origin_ = "https://127.0.0.1:" + std::to_string(peer_.https_port());
        PeerUser user;
        user.id = 7;
        user.account = "alice";
        user.name = "张爱丽 Alice";
        kelto_.AddUser(user);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_widget_show(window_);
    }
    void TearDown() override {
        // Browsers first, then the engine, then the window.
        if (engine_) {
            engine_->Shutdown();
        }
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
    }

    std::unique_ptr<BrowserEngine> MakeEngine(bool trust_test_ca = true) {
        WebKitEngineOptions options;
        options.extensions_folder = WEB_EXTENSIONS_FOLDER;
        options.bridge_origin = origin_;
        if (trust_test_ca) {
            options.ca_file = dir_ / "ca.pem";
        }
        return MakeWebKitEngine(options);
    }

    std::shared_ptr<CAuthorBrowserClient> MakeRegistrationClient() {
        AuthorBrowserClientOptions options;
        options.administration_origin = origin_;
        options.database.location.install_dir = kelto_.root();
        options.database.location.temp_dir = dir_ / "temp";
        return std::make_shared<CAuthorBrowserClient>(
            options, [this](const std::string& address) { opened_.push_back(address); });
    }

    std::string PageAddress(const std::string& origin, const std::string& account) const {
        return origin + peer::kAuthorizationPagePath + "?account=" + account;
    }

    static std::string Title(Browser& browser) {
        WebKitWebView* view = WebViewOf(browser);
        const char* title = view ? webkit_web_view_get_title(view) : nullptr;
        return title ? title : "";
    }

    // What the view did, for a failure message.
    std::string Describe(Browser& browser) {
        WebKitWebView* view = WebViewOf(browser);
        return "title \"" + Title(browser) + "\", address " + browser.url() + ", loading " +
               std::to_string(view && webkit_web_view_is_loading(view)) + ", progress " +
               std::to_string(view ? webkit_web_view_get_estimated_load_progress(view) : 0) +
               ", requests " + std::to_string(peer_.router().Requests().size());
    }

    bool WaitForTitle(Browser& browser, const std::string& prefix) {
        return test::RunMainLoopUntil([&] { return Title(browser).rfind(prefix, 0) == 0; });
    }

    // Saves what the view shows as a PNG under the build folder.
    static void SaveScreenshot(Browser& browser, const std::string& name) {
        struct Shot {
            std::string path;
            bool done = false;
            bool saved = false;
        } shot{std::string(SCREENSHOT_FOLDER) + "/" + name + ".png"};
        std::filesystem::create_directories(SCREENSHOT_FOLDER);
        webkit_web_view_get_snapshot(
            WebViewOf(browser), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* shot = static_cast<Shot*>(data);
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                if (surface != nullptr) {
                    shot->saved = cairo_surface_write_to_png(surface, shot->path.c_str()) ==
                                  CAIRO_STATUS_SUCCESS;
                    cairo_surface_destroy(surface);
                }
                shot->done = true;
            },
            &shot);
        ASSERT_TRUE(test::RunMainLoopUntil([&] { return shot.done; }));
        EXPECT_TRUE(shot.saved) << shot.path;
    }

    test::TempDir dir_{"ktq-webkit"};
    peer::TaliqPeer peer_;
    KeltoInstallation kelto_{dir_ / "kelto"};
    std::string origin_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<BrowserEngine> engine_;
    std::vector<std::string> opened_;
};

TEST_F(WebKitBrowserTest, TheRegistrationPageGetsItsAccountLookupAnswered) {
    engine_ = MakeEngine();
    auto client = MakeRegistrationClient();
    int loads_ended = 0;
    client->SetOnLoadEnd([&](Browser&) { ++loads_ended; });
    auto browser = engine_->CreateBrowser({window_}, client, PageAddress(origin_, "ALICE"));
    ASSERT_TRUE(browser);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                  webkit_web_view_get_settings(WebViewOf(*browser))),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    ASSERT_TRUE(WaitForTitle(*browser, "reply:")) << Describe(*browser);
    EXPECT_EQ(Title(*browser),
              "reply:{\"errCode\":0,\"data\":{\"client.ResultAccountExists\":true,"
              "\"client.ResultAccountName\":\"张爱丽 Alice\",\"client.ResultAccount\":\"ALICE\","
              "\"client.ResultErrorCode\":0},\"errMsg\":\"\"}");
    EXPECT_GE(loads_ended, 1);
    SaveScreenshot(*browser, "registration_page");

    // A link to a new window opens outside; the view stays on its page.
    webkit_web_view_evaluate_javascript(WebViewOf(*browser), "document.getElementById('popup').click()",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_, std::vector<std::string>{peer::kAuthorizationPopupAddress});
    EXPECT_EQ(OriginOf(browser->url()), origin_);
}

TEST_F(WebKitBrowserTest, APageOfAnotherOriginHasNoBridge) {
    engine_ = MakeEngine();
    auto client = std::make_shared<BrowserClient>(
        [this](const std::string& address) { opened_.push_back(address); });
    // Same server and page over plain HTTP: another origin.
    const std::string other = "http://127.0.0.1:" + std::to_string(peer_.http_port());
    std::string failure;
    client->SetOnLoadError([&](Browser& b) { failure = "load failed at " + b.url(); });
    auto browser = engine_->CreateBrowser({window_}, client, PageAddress(other, "alice"));
    ASSERT_TRUE(WaitForTitle(*browser, "no-bridge")) << Describe(*browser) << " " << failure;
    SaveScreenshot(*browser, "other_origin_page");
}

TEST_F(WebKitBrowserTest, AnUntrustedCertificateFailsTheLoadAndRaisesTheErrorBlock) {
    engine_ = MakeEngine(false);
    auto client = MakeRegistrationClient();
    int errors = 0;
    int ends = 0;
    client->SetOnLoadError([&](Browser&) { ++errors; });
    client->SetOnLoadEnd([&](Browser&) { ++ends; });
    auto browser = engine_->CreateBrowser({window_}, client, PageAddress(origin_, "alice"));
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return errors > 0; }));
    // The blank page replaced the engine's error page; the peer's page never
    // showed.
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return browser->url() == "about:blank"; }))
        << browser->url();
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(Title(*browser), "");
    EXPECT_TRUE(peer_.router().RequestsFor(peer::kAuthorizationPagePath).empty());
}

TEST_F(WebKitBrowserTest, TheRegistrationBrowserSendsOtherOriginsOutside) {
    engine_ = MakeEngine();
    auto client = MakeRegistrationClient();
    const std::string other = PageAddress("https://localhost:" + std::to_string(peer_.https_port()), "x");
    auto browser = engine_->CreateBrowser({window_}, client, other);
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_, std::vector<std::string>{other});
    EXPECT_TRUE(peer_.router().RequestsFor(peer::kAuthorizationPagePath).empty());
}

// A window's client that records the downloads it was asked for.
class RecordingClient : public BrowserClient {
public:
    using BrowserClient::BrowserClient;
    std::shared_ptr<DownloadHandler> GetDownloadHandler() override {
        struct Recorder : BrowserDownloadHandler {
            explicit Recorder(RecordingClient& client) : client(client) {}
            void OnBeforeDownload(Browser& browser, const std::string& url,
                                  DownloadCallback& callback) override {
                client.downloads.push_back(url);
                BrowserDownloadHandler::OnBeforeDownload(browser, url, callback);
            }
            RecordingClient& client;
        };
        return std::make_shared<Recorder>(*this);
    }
    std::vector<std::string> downloads;
};

TEST_F(WebKitBrowserTest, ADownloadIsNeverStartedAndTheLoadIsOnlyAborted) {
    peer_.router().SetHandler("/files/setup.bin", [](const peer::RecordedRequest&) {
        return peer::Answer::Ok(std::string(4096, 'x'),
                                {{"Content-Type", "application/octet-stream"},
                                 {"Content-Disposition", "attachment; filename=setup.bin"}});
    });
    engine_ = MakeEngine();
    auto client = std::make_shared<RecordingClient>(
        [this](const std::string& address) { opened_.push_back(address); });
    int errors = 0;
    client->SetOnLoadError([&](Browser&) { ++errors; });
    const std::string address = origin_ + "/files/setup.bin";
    auto browser = engine_->CreateBrowser({window_}, client, address);
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return !client->downloads.empty(); }))
        << Describe(*browser) << ", errors " << errors;
    EXPECT_EQ(client->downloads, std::vector<std::string>{address});
    // The refused download ends the load as aborted: no blank page, no error
    // block. A load of a blank page afterwards would show in the address.
    browser->LoadUrl("about:blank");
    ASSERT_TRUE(test::RunMainLoopUntil([&] { return browser->url() == "about:blank"; }));
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace taliq::browser
