// The wizard's web pages on WebKitGTK under the test's display: the side
// windows show the Taliq test peer's invite page over HTTPS (its test CA
// trusted), and the installed wizard program starts its browser only when its
// web-extension module stands beside it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "gtk_kit_fixture.h"
#include "peers/kelto/kelto_installation.h"
#include "peers/kelto/kelto_peer.h"
#include "peers/taliq/authorization_page.h"
#include "peers/taliq/http_peer.h"
#include "peers/taliq/invite_page.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/browser/browser_settings.h"
#include "plugin/browser/webkit_engine.h"
#include "plugin/config/config_manager.h"
#include "plugin/invite/invite_to_taliq_window.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/side_window/side_browser_area.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace taliq::ui {
namespace {

std::string TitleOf(browser::Browser& browser) {
    WebKitWebView* view = browser::WebViewOf(browser);
    const char* title = view ? webkit_web_view_get_title(view) : nullptr;
    return title ? title : "";
}

class SideBrowserWindowsTest : public GtkKitTest {
protected:
    void SetUp() override {
        GtkKitTest::SetUp();
        peer::AddInvitePage(peer_.router());
        peer_.certificates().WriteCaBundle(dir_ / "ca.pem");
        origin_ = "https://127.0.0.1:" + std::to_string(peer_.https_port());
        browser::WebKitEngineOptions options;
        options.extensions_folder = WEB_EXTENSIONS_FOLDER;
        options.bridge_origin = origin_;
        options.ca_file = dir_ / "ca.pem";
        engine_ = browser::MakeWebKitEngine(options);
        SetSideBrowserHost(SideBrowserHost{[this] { return engine_.get(); }, origin_,
                                           [this](const std::string& address) { opened_.push_back(address); }});
    }
    void TearDown() override {
        SetSideBrowserHost({});
        if (engine_) engine_->Shutdown();
        GtkKitTest::TearDown();
    }

    test::TempDir dir_{"ktq-side"};
    peer::TaliqPeer peer_;
    std::string origin_;
    std::unique_ptr<browser::BrowserEngine> engine_;
    std::vector<std::string> opened_;
};

TEST_F(SideBrowserWindowsTest, EachSideWindowShowsThePeersInvitePageAndSendsOtherSitesOutside) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Window>(const std::string& url)> open;
        std::function<const SideBrowserArea&(Window&)> page;
    } cases[] = {
        {"invite_page",
         [](const std::string& url) { return std::shared_ptr<Window>(InviteToTaliqWindow::Show(url, "https://t/j/1")); },
         [](Window& w) -> const SideBrowserArea& { return static_cast<InviteToTaliqWindow&>(w).page(); }},
        {"bar_code_page",
         [](const std::string& url) {
             return std::shared_ptr<Window>(ShowBarCodeWindow(nullptr, url, "https://t/j/2", nullptr, Point{80, 80}));
         },
         [](Window& w) -> const SideBrowserArea& { return static_cast<CBarCodeWindow&>(w).page(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        peer_.router().ClearRequests();
        auto window = c.open(origin_ + peer::kInvitePagePath + "?c=1");
        ASSERT_TRUE(window && window->exists());
        auto browser = c.page(*window).browser();
        ASSERT_TRUE(browser);
        WebKitWebView* view = browser::WebViewOf(*browser);
        ASSERT_NE(view, nullptr);
        // The view is a child of the window's page area.
        GtkWidget* area = gtk_widget_get_parent(GTK_WIDGET(view));
        ASSERT_TRUE(area && GTK_IS_BUILDABLE(area));
        EXPECT_STREQ(gtk_buildable_get_name(GTK_BUILDABLE(area)), "browser_layout");

        // WebKit starts its web and network processes for the first page:
        // slow on a starved machine.
        ASSERT_TRUE(PumpUntil([&] { return !window->Find("browser_loading_gif")->playing(); }, 60s))
            << TitleOf(*browser) << " requests " << peer_.router().Requests().size();
        EXPECT_TRUE(window->Find("browser_layout")->visible());
        EXPECT_FALSE(window->Find("browser_loading_gif")->visible());
        EXPECT_FALSE(window->Find("browser_loading_error_layout")->visible());
        ASSERT_TRUE(PumpUntil([&] { return TitleOf(*browser) == "invite-qrcode"; })) << TitleOf(*browser);
        Settle(*window);
        const auto file = Screenshot(*window, c.name);
        EXPECT_GT(std::filesystem::file_size(file), 500u);

        // A link off the site and a link to a new window open outside; the
        // view stays on its page.
        webkit_web_view_evaluate_javascript(view, "document.getElementById('elsewhere').click()", -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 1; }));
        webkit_web_view_evaluate_javascript(view, "document.getElementById('popup').click()", -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 2; }));
        EXPECT_EQ(opened_, (std::vector<std::string>{peer::kInviteElsewhereAddress,
                                                     peer::kAuthorizationPopupAddress}));
        EXPECT_EQ(browser::OriginOf(browser->url()), origin_);

        window->Close();
        EXPECT_TRUE(browser->closed());
    }
}

// A page that fails to load, and the pop-up without an address, keep the
// browser hidden behind the loading animation.
TEST_F(SideBrowserWindowsTest, APageThatCannotLoadKeepsItsLoadingAnimation) {
    // The peer's certificate without its CA: the load fails.
    browser::WebKitEngineOptions options;
    options.extensions_folder = WEB_EXTENSIONS_FOLDER;
    options.bridge_origin = origin_;
    engine_->Shutdown();
    engine_ = browser::MakeWebKitEngine(options);
    auto invite = InviteToTaliqWindow::Show(origin_ + peer::kInvitePagePath, "l");
    ASSERT_TRUE(invite);
    auto browser = invite->page().browser();
    ASSERT_TRUE(browser);
    // The failed load leaves the blank page in its place.
    EXPECT_TRUE(PumpUntil(
        [&] { return browser->url() == "about:blank" && !webkit_web_view_is_loading(browser::WebViewOf(*browser)); },
        60s));
    Settle(*invite);
    EXPECT_FALSE(invite->Find("browser_loading_error_layout")->visible());
    EXPECT_TRUE(invite->Find("browser_loading_gif")->visible());
    EXPECT_TRUE(invite->Find("browser_loading_gif")->playing());
    EXPECT_FALSE(invite->Find("browser_layout")->visible());
    Screenshot(*invite, "invite_page_failed");
    EXPECT_TRUE(peer_.router().RequestsFor(peer::kInvitePagePath).empty());
    invite->Close();

    auto popup = ShowBarCodeWindow(nullptr, "", "https://t/j/3", nullptr, Point{120, 120});
    ASSERT_TRUE(popup);
    Settle(*popup);
    PumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(popup->page().url(), "about:blank");
    EXPECT_TRUE(popup->Find("browser_loading_gif")->visible());
    EXPECT_TRUE(popup->Find("browser_loading_gif")->playing());
    EXPECT_FALSE(popup->Find("browser_layout")->visible());
    Screenshot(*popup, "bar_code_page_loading");
    popup->Close();
}

// The wizard program staged in a root of its own as it is installed, with a
// KELTO installation that is not yet registered with Taliq: it opens the
// registration page. Its administration site is the peer.
class InstalledWizardTest : public GtkKitTest {
protected:
    void SetUp() override {
        GtkKitTest::SetUp();
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::copy_file(WIZARD_PROGRAM, root_ / "bin" / "KeltoTaliqPlugin");
        std::filesystem::copy(TALIQ_RES_DIR, root_ / "bin" / "res", std::filesystem::copy_options::recursive);
        kelto_.RegisterInstallDir();
        std::filesystem::create_directories(kelto_.root() / "bin");
        std::ofstream(kelto_.root() / "bin" / "RosterDesk.exe") << "x";
        std::ofstream(kelto_.root() / "keltover.sys") << "2011\n";

        peer_.certificates().WriteCaBundle(root_ / "ca.pem");
        const std::string origin = "https://127.0.0.1:" + std::to_string(peer_.https_port());
        std::filesystem::create_directories(root_ / "config");
        std::ofstream(root_ / "config" / "StaticConfig")
            << browser::kAdministrationOriginKey << " " << origin << "\n"
            << browser::kBrowserCaFileKey << " " << (root_ / "ca.pem").string() << "\n"
            << "KeltoConnectTo " << kelto_peer_.ConnectTo() << "\n";
        kelto_peer_.SetEnterprise(kEnterpriseName, kEnterpriseNumber);
        // The page's address carries the wizard's client key, made here first.
        // The wizard writes each of its hexadecimal digits percent-encoded;
        // the browser asks for them as they are.
        const std::string key = ConfigManager(root_ / "config").GetClientKey();
        ASSERT_FALSE(key.empty());
        page_path_ = std::string(peer::kAuthorizationPagePath) + key;
        peer_.router().SetHandler(page_path_, [](const peer::RecordedRequest&) {
            return peer::Answer::Ok(peer::AuthorizationPageHtml(), {{"Content-Type", "text/html; charset=utf-8"}});
        });
    }

    void TearDown() override {
        if (wizard_ > 0) {
            Stop();
        }
        GtkKitTest::TearDown();
    }

    void WithWebExtension() {
        std::filesystem::copy(WEB_EXTENSIONS_FOLDER, root_ / "bin" / browser::kWebExtensionsFolderName,
                              std::filesystem::copy_options::recursive);
    }

    void Start() {
        const std::string exe = (root_ / "bin" / "KeltoTaliqPlugin").string();
        // The program under test unwinds as this process does.
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0").c_str(), 1);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&wizard_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    bool Logged(const std::string& prefix) const {
        if (!std::filesystem::exists(root_ / "Logs")) return false;
        for (const auto& text : test::ReadLogTexts(root_ / "Logs")) {
            if (text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // Asks the program to stop as a desktop session's end does; its exit code.
    int Stop() {
        const pid_t pid = wizard_;
        wizard_ = 0;
        kill(pid, SIGTERM);
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The program's log, for a failure message.
    std::string Log() const {
        std::string text;
        if (std::filesystem::exists(root_ / "Logs")) {
            for (const auto& line : test::ReadLogTexts(root_ / "Logs")) text += line + "\n";
        }
        return text;
    }

    // The whole screen: the wizard is another process's window.
    static void ScreenShot(const std::string& name) {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        ASSERT_NE(shot, nullptr);
        const auto file = std::filesystem::path(SCREENSHOT_DIR) / (name + ".png");
        EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
    }

    static constexpr const char* kEnterpriseName = "柯尔托 测试&企业";
    static constexpr const char* kEnterpriseNumber = "020-8888 6666";

    test::TempDir root_{"ktq-wizb"};
    peer::kelto::KeltoInstallation kelto_{root_ / "kelto"};
    // The KELTO server the wizard asks for the enterprise's name and number.
    peer::kelto::KeltoPeer kelto_peer_;
    peer::TaliqPeer peer_;
    std::string page_path_;
    pid_t wizard_ = 0;
};

TEST_F(InstalledWizardTest, WithItsWebExtensionTheRegistrationPageIsAWebPage) {
    WithWebExtension();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Logged("End show main window"); })) << Log();
    // Only a browser fetches the page; the bridge answered it once the page
    // asked (the lookup of an empty account reads nothing).
    ASSERT_TRUE(PumpUntil([&] { return !peer_.router().RequestsFor(page_path_).empty(); })) << Log();
    ASSERT_TRUE(PumpUntil([&] { return Logged("[DoBrowserLoadEndTask] Create Crop Browser Load End"); }));
    EXPECT_TRUE(Logged("[OnAfterCreated]"));
    EXPECT_FALSE(Logged("Browser unusable"));
    // The page's address names the enterprise of the KELTO server.
    const auto requests = peer_.router().RequestsFor(page_path_);
    EXPECT_NE(requests.front().query.find(peer::DecodeUnreserved(
                  "&corp_name=" + CAuthorizationWindow::PercentEncode(kEnterpriseName) +
                  "&corp_tel=" + CAuthorizationWindow::PercentEncode(kEnterpriseNumber))),
              std::string::npos)
        << requests.front().query;
    EXPECT_TRUE(Logged(" GetEnterpriseName Success "));
    EXPECT_TRUE(Logged(" GetEnterpriseNumber Success "));
    // The page's language is the wizard's.
    bool chinese = false;
    for (const auto& [name, value] : requests.front().headers) {
        if (name == "Accept-Language" || name == "accept-language") {
            chinese = value.find("zh-CN") != std::string::npos || value.find("zh-cn") != std::string::npos;
        }
    }
    EXPECT_TRUE(chinese);
    PumpUntil([] { return false; }, 1500ms);  // lets the page paint for the picture
    ScreenShot("wizard_registration_web_page");
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(Logged("[Startup] Exit."));
}

TEST_F(InstalledWizardTest, WithoutItsWebExtensionTheWizardStartsWithoutTheBrowser) {
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Logged("End show main window"); })) << Log();
    ASSERT_TRUE(PumpUntil([&] { return Logged("[DoBrowserLoadEndTask] Create Crop Browser Load End"); }));
    EXPECT_TRUE(Logged("Browser unusable: no "));
    EXPECT_FALSE(Logged("[OnAfterCreated]"));
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(Logged("[Startup] Exit."));
    EXPECT_TRUE(peer_.router().RequestsFor(page_path_).empty());
}

}  // namespace
}  // namespace taliq::ui
