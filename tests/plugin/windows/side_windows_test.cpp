/*
 * Tests the invite window and the bar code pop-up, which both show a web page, against a fake
 * browser engine. The fixture installs a host that hands out the engine, names the administration
 * origin and records addresses opened outside. Tests then play the browser's part by starting,
 * ending or failing loads, and look at which of the animation, page and error layouts is visible.
 * Window reactions to loads are posted, so they take effect only after the backend runs its
 * pending messages. Behaviour common to both windows is checked through one table; copying, reuse
 * and mouse handling have tests of their own.
 */
#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/browser/fake_engine.h"
#include "plugin/invite/invite_to_taliq_window.h"

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdministrationOrigin = "https://admin.taliq.com";

// The side windows with their browsers on the fake engine; what they open
// outside is recorded.
class SideWindowsTest : public test::HeadlessKit {
protected:
    void SetUp() override {
        HeadlessKit::SetUp();
        // The engine is looked up when the host is asked, not stored in it. Both functions capture
        // the fixture, so the host has to be replaced before the fixture is destroyed.
        SetSideBrowserHost(SideBrowserHost{[this] { return engine_.get(); }, kAdministrationOrigin,
                                           [this](const std::string& address) { opened_.push_back(address); }});
    }
    void TearDown() override {
        // The order matters: windows close first so that their browsers go while the engine still
        // runs, then the host is cleared, and the kit ends last because closing windows needs it.
        if (auto w = InviteToTaliqWindow::Current(); w && w->exists()) w->Close();
        if (auto w = CurrentBarCodeWindow(); w && w->exists()) w->Close();
        SetSideBrowserHost({});
        engine_->Shutdown();
        HeadlessKit::TearDown();
    }

    // The cast is unchecked and holds because the host of this fixture hands out only the fake
    // engine. A null browser stays null, so callers assert on the result before using it.
    static std::shared_ptr<browser::FakeBrowser> BrowserOf(const SideBrowserArea& page) {
        return std::static_pointer_cast<browser::FakeBrowser>(page.browser());
    }

    std::unique_ptr<browser::FakeEngine> engine_ = std::make_unique<browser::FakeEngine>();
    std::vector<std::string> opened_;
};

// Each side window, opened on an address, and its page area.
struct SideWindowCase {
    const char* name;
    std::function<std::shared_ptr<Window>(const std::string& url)> open;
    // Each entry casts to its own window class without a check, so it may be given only a window
    // that the same row's open function returned.
    std::function<const SideBrowserArea&(Window&)> page;
};

const SideWindowCase kSideWindows[] = {
    {"invite",
     [](const std::string& url) { return std::shared_ptr<Window>(InviteToTaliqWindow::Show(url, "l")); },
     [](Window& w) -> const SideBrowserArea& { return static_cast<InviteToTaliqWindow&>(w).page(); }},
    {"bar code",
     [](const std::string& url) {
         // No parent and no copy callback are passed; the tests that need a callback call
         // ShowBarCodeWindow themselves.
         return std::shared_ptr<Window>(ShowBarCodeWindow(nullptr, url, "l", nullptr, Point{10, 10}));
     },
     [](Window& w) -> const SideBrowserArea& { return static_cast<CBarCodeWindow&>(w).page(); }},
};

// A control that is missing counts as not shown. An expected false therefore also passes for a
// misspelt name, while an expected true proves that the control exists.
bool Shown(Window& window, const char* control) {
    Control* found = window.Find(control);
    return found != nullptr && found->visible();
}

TEST_F(SideWindowsTest, TheAnimationPlaysUntilThePageHasLoaded) {
    for (const auto& side : kSideWindows) {
        SCOPED_TRACE(side.name);
        auto window = side.open("https://admin.taliq.com/invite/qr?c=1");
        ASSERT_TRUE(window);
        auto browser = BrowserOf(side.page(*window));
        ASSERT_TRUE(browser);
        EXPECT_EQ(browser->url(), "https://admin.taliq.com/invite/qr?c=1");
        backend->RunPending();  // the load-started message
        EXPECT_TRUE(window->Find("browser_loading_gif")->playing());
        EXPECT_FALSE(Shown(*window, "browser_layout"));
        EXPECT_FALSE(Shown(*window, "browser_loading_error_layout"));

        // A sub-frame that ends is not the page.
        browser->StartLoad("https://admin.taliq.com/frame", false);
        browser->FinishLoad(200, false);
        backend->RunPending();
        EXPECT_TRUE(window->Find("browser_loading_gif")->playing());

        // With its default arguments this ends the main page's load, the event that lets the page
        // replace the animation.
        browser->FinishLoad();
        EXPECT_TRUE(window->Find("browser_loading_gif")->playing());  // the reaction is posted
        backend->RunPending();
        EXPECT_FALSE(window->Find("browser_loading_gif")->playing());
        EXPECT_FALSE(Shown(*window, "browser_loading_gif"));
        EXPECT_TRUE(Shown(*window, "browser_layout"));
        EXPECT_FALSE(Shown(*window, "browser_loading_error_layout"));
        window->Close();
    }
}

// A page that cannot load leaves the browser hidden behind the loading
// animation, as for a page that is slow to come.
TEST_F(SideWindowsTest, APageThatCannotLoadKeepsTheLoadingAnimation) {
    struct Case {
        const char* name;
        std::string url;
        // Plays the browser's part after the window opens. The case without an address does
        // nothing here, since there is no load to fail.
        std::function<void(browser::FakeBrowser&)> drive;
    };
    const Case cases[] = {
        {"a failed load", "https://admin.taliq.com/qr", [](browser::FakeBrowser& b) { b.FailLoad(-105, "no name"); }},
        {"a certificate the browser refuses", "https://admin.taliq.com/qr",
         [](browser::FakeBrowser& b) { b.FailLoad(-200, "cert"); }},
        {"an aborted load", "https://admin.taliq.com/qr",
         [](browser::FakeBrowser& b) { b.FailLoad(browser::kLoadAborted, "aborted"); }},
        {"no address", "", [](browser::FakeBrowser&) {}},
    };
    for (const auto& side : kSideWindows) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(side.name) + ": " + c.name);
            auto window = side.open(c.url);
            auto browser = BrowserOf(side.page(*window));
            ASSERT_TRUE(browser);
            c.drive(*browser);
            // The failure must be worked off first; without this the checks below would pass
            // merely because nothing had reacted yet.
            backend->RunPending();
            // The window does have an error layout, but a failed load must not bring it up.
            EXPECT_FALSE(Shown(*window, "browser_loading_error_layout"));
            EXPECT_TRUE(Shown(*window, "browser_loading_gif"));
            EXPECT_TRUE(window->Find("browser_loading_gif")->playing());
            EXPECT_FALSE(Shown(*window, "browser_layout"));
            window->Close();
        }
    }
    // The pop-up shows the blank page for no address; the invite window
    // loads nothing.
    auto popup = ShowBarCodeWindow(nullptr, "", "l", nullptr, Point{0, 0});
    EXPECT_EQ(BrowserOf(popup->page())->url(), "about:blank");
    popup->Close();
    auto invite = InviteToTaliqWindow::Show("", "l");
    EXPECT_EQ(BrowserOf(invite->page())->url(), "");
    invite->Close();
}

TEST_F(SideWindowsTest, WithoutABrowserEngineTheAnimationKeepsPlaying) {
    // The engine object stays alive, so the host still returns a valid pointer, but a stopped
    // engine yields no browser. TearDown calls Shutdown once more on it.
    engine_->Shutdown();
    for (const auto& side : kSideWindows) {
        SCOPED_TRACE(side.name);
        auto window = side.open("https://admin.taliq.com/qr");
        EXPECT_FALSE(side.page(*window).browser());
        EXPECT_FALSE(Shown(*window, "browser_loading_error_layout"));
        EXPECT_TRUE(window->Find("browser_loading_gif")->playing());
        window->Close();
    }
}

TEST_F(SideWindowsTest, PopUpsAndOtherSitesOpenOutside) {
    for (const auto& side : kSideWindows) {
        SCOPED_TRACE(side.name);
        // The record is shared by both rounds of the loop; without clearing it, the second window
        // would be compared with the first one's addresses as well.
        opened_.clear();
        // The page's own site may differ from the administration site.
        auto window = side.open("https://qr.taliq.com/invite?c=1");
        auto browser = BrowserOf(side.page(*window));
        ASSERT_TRUE(browser);
        // False means that no window is created inside the browser; the address goes to the
        // outside opener instead.
        EXPECT_FALSE(browser->Popup("https://help.taliq.com/x"));
        EXPECT_EQ(browser->opened_windows(), 0u);
        // Two origins may load inside: the one the window was opened on, here qr.taliq.com, and
        // the administration origin given to the host.
        EXPECT_TRUE(browser->StartLoad("https://qr.taliq.com/invite?c=2"));
        EXPECT_TRUE(browser->StartLoad("https://admin.taliq.com/register"));
        // The allowed address appears only in the query, so a search for it anywhere in the text
        // would let this through; the host is what counts.
        EXPECT_FALSE(browser->StartLoad("https://evil.example/?https://qr.taliq.com"));
        // The same host over http is another origin, so it is refused although the https address
        // was accepted.
        EXPECT_FALSE(browser->StartLoad("http://qr.taliq.com/plain"));
        EXPECT_FALSE(browser->StartLoad("javascript:alert(1)"));
        // The four refused addresses arrive in the order they were tried, and the two loads that
        // were allowed are not among them.
        EXPECT_EQ(opened_, (std::vector<std::string>{"https://help.taliq.com/x",
                                                     "https://evil.example/?https://qr.taliq.com",
                                                     "http://qr.taliq.com/plain", "javascript:alert(1)"}));
        // Refused loads leave the page where it was, at the last address that was accepted.
        EXPECT_EQ(browser->url(), "https://admin.taliq.com/register");
        EXPECT_FALSE(browser->Download("https://qr.taliq.com/setup.exe"));
        EXPECT_EQ(browser->ContextMenu(4), 0u);
        window->Close();
    }
}

TEST_F(SideWindowsTest, AClosedWindowHasClosedItsBrowserBeforeTheEngineEnds) {
    auto invite = InviteToTaliqWindow::Show("https://admin.taliq.com/qr", "l");
    auto popup = ShowBarCodeWindow(nullptr, "https://admin.taliq.com/qr2", "l", nullptr, Point{0, 0});
    auto first = BrowserOf(invite->page());
    auto second = BrowserOf(popup->page());
    ASSERT_TRUE(first && second);
    invite->Close();
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(invite->page().browser());
    // A load event of the closed browser reaches nothing.
    first->FinishLoad();
    backend->RunPending();
    // The pop-up closes itself on a button released elsewhere.
    backend->ReleaseMouse(Point{1900, 1000});
    EXPECT_TRUE(second->closed());
    engine_->Shutdown();
    // Both browsers are closed before the shutdown, in the order in which their windows were
    // closed.
    EXPECT_EQ(engine_->events(), (std::vector<std::string>{"close 1", "close 2", "shutdown"}));
}

TEST_F(SideWindowsTest, TheInviteTipStaysTwoSecondsAfterTheLastCopy) {
    auto invite = InviteToTaliqWindow::Show("https://taliq.example/qr", "https://taliq.example/join/1");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->title(), "邀请同事");
    Control* tip = invite->Find("tips_layout");
    EXPECT_FALSE(tip->visible());
    EXPECT_TRUE(invite->Find("browser_loading_gif")->playing());

    invite->Click("copy_link_button");
    EXPECT_EQ(backend->clipboard, "https://taliq.example/join/1");
    EXPECT_TRUE(tip->visible());
    // In total time, the first copy is at 0 ms and the second at 1000 ms. The tip is still up at
    // 2999 ms and gone at 3000 ms; without the restart it would have gone at 2000 ms.
    clock->Advance(1000ms);
    invite->Click("copy_link_button");  // restarts the two seconds
    clock->Advance(1999ms);
    EXPECT_TRUE(tip->visible());
    clock->Advance(1ms);
    EXPECT_FALSE(tip->visible());
    EXPECT_FALSE(invite->HasTimer(InviteToTaliqWindow::kTipTimer));
}

TEST_F(SideWindowsTest, AFailedCopyShowsNoTip) {
    auto invite = InviteToTaliqWindow::Show("https://taliq.example/qr", "link");
    // The tip tells the user that the link was copied, so it depends on the clipboard's result and
    // not on the click.
    backend->clipboard_fails = true;
    invite->Click("copy_link_button");
    EXPECT_FALSE(invite->Find("tips_layout")->visible());
}

TEST_F(SideWindowsTest, ShowingTheInviteWindowAgainBringsTheOpenOneForward) {
    auto invite = InviteToTaliqWindow::Show("https://taliq.example/qr1", "l1");
    invite->Minimize();
    auto again = InviteToTaliqWindow::Show("https://taliq.example/qr2", "l2");
    EXPECT_EQ(again, invite);
    EXPECT_FALSE(invite->minimized());
    // The second call's address and link are dropped while the window is open. They take effect
    // only once it has been closed and a new one is made.
    EXPECT_EQ(invite->url(), "https://taliq.example/qr1");
    EXPECT_EQ(invite->link(), "l1");
    invite->Close();
    EXPECT_EQ(InviteToTaliqWindow::Show("https://taliq.example/qr2", "l2")->link(), "l2");
}

TEST_F(SideWindowsTest, LoadMessagesSwapTheAnimationForThePage) {
    auto invite = InviteToTaliqWindow::Show("https://taliq.example/qr", "l");
    // The messages are posted directly, with no event from the browser, which checks the window's
    // handling of them apart from the page area that normally causes them.
    invite->PostMessage(InviteToTaliqWindow::kLoadStarted);
    backend->RunPending();
    EXPECT_FALSE(invite->Find("browser_layout")->visible());
    EXPECT_TRUE(invite->Find("browser_loading_gif")->visible());
    invite->PostMessage(InviteToTaliqWindow::kLoadEnded);
    backend->RunPending();
    EXPECT_TRUE(invite->Find("browser_layout")->visible());
    EXPECT_FALSE(invite->Find("browser_loading_gif")->visible());
    EXPECT_FALSE(invite->Find("browser_loading_gif")->playing());
}

TEST_F(SideWindowsTest, ThePopUpIsReusedWithItsFirstAddressAndLink) {
    int copied_first = 0;
    int copied_second = 0;
    auto popup = ShowBarCodeWindow(nullptr, "https://taliq.example/qr", "https://taliq.example/j/1",
                                   [&] { ++copied_first; }, Point{100, 200});
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->ScreenRect().left, 100);
    EXPECT_EQ(popup->ScreenRect().top, 200);
    EXPECT_EQ(popup->Find("link_text_edit")->text(), "https://taliq.example/j/1");
    // The second call moves the pop-up and replaces its copy callback, but the address and link
    // stay those of the first. A copy thus puts the first link on the clipboard and counts for the
    // second caller.
    auto again = ShowBarCodeWindow(nullptr, "https://other.example/", "other", [&] { ++copied_second; },
                                   Point{300, 50});
    EXPECT_EQ(again, popup);
    EXPECT_EQ(popup->ScreenRect().left, 300);
    EXPECT_EQ(popup->url(), "https://taliq.example/qr");
    popup->Click("copy_link_button");
    EXPECT_EQ(backend->clipboard, "https://taliq.example/j/1");
    EXPECT_EQ(copied_first, 0);
    EXPECT_EQ(copied_second, 1);
    backend->clipboard_fails = true;
    popup->Click("copy_link_button");
    EXPECT_EQ(copied_second, 1);  // only a copy that happened is reported
}

TEST_F(SideWindowsTest, AButtonReleasedOutsideThePopUpClosesItInsideDoesNot) {
    auto popup = ShowBarCodeWindow(nullptr, "", "l", nullptr, Point{100, 100});
    EXPECT_EQ(popup->url(), "about:blank");
    const Rect rect = popup->ScreenRect();
    backend->ReleaseMouse(Point{rect.left + 5, rect.top + 5});
    // The right and bottom edges lie outside the window: a release at right - 1, bottom - 1 is
    // inside and keeps it open, while one at x = right closes it. The button used makes no
    // difference.
    backend->ReleaseMouse(Point{rect.right - 1, rect.bottom - 1}, MouseButtonUp::kRight);
    EXPECT_TRUE(popup->exists());
    backend->ReleaseMouse(Point{rect.right, rect.top + 5});
    EXPECT_FALSE(popup->exists());
    EXPECT_FALSE(CurrentBarCodeWindow());
    // The next show makes a new one, and its hook works as the first did.
    auto next = ShowBarCodeWindow(nullptr, "https://taliq.example/qr", "l", nullptr, Point{0, 0});
    EXPECT_NE(next, popup);
    backend->ReleaseMouse(Point{1900, 1000}, MouseButtonUp::kRight);
    EXPECT_FALSE(next->exists());
}

}  // namespace
}  // namespace taliq::ui
