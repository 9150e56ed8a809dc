#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/invite/invite_to_taliq_window.h"

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

class SideWindowsTest : public test::HeadlessKit {
protected:
    void TearDown() override {
        if (auto w = InviteToTaliqWindow::Current(); w && w->exists()) w->Close();
        if (auto w = CurrentBarCodeWindow(); w && w->exists()) w->Close();
        HeadlessKit::TearDown();
    }
};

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
    EXPECT_EQ(invite->url(), "https://taliq.example/qr1");
    EXPECT_EQ(invite->link(), "l1");
    invite->Close();
    EXPECT_EQ(InviteToTaliqWindow::Show("https://taliq.example/qr2", "l2")->link(), "l2");
}

TEST_F(SideWindowsTest, LoadMessagesSwapTheAnimationForThePage) {
    auto invite = InviteToTaliqWindow::Show("https://taliq.example/qr", "l");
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
