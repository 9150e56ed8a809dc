/*
 * Shows message boxes on a headless backend and checks their size, layout, buttons, focus, result,
 * icon and effect on a minimised parent. The backend's modal script plays the user: it runs while
 * the box is up, and Show returns the result once the script has closed the box. Run installs a
 * script that first copies the state of the box into the fixture and then lets the test act, so
 * tests compare those copies after the box has gone. A test that needs another icon installs its
 * own script.
 */
#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "plugin/message_box/message_box_window.h"

namespace taliq::ui {
namespace {

class MessageBoxTest : public test::HeadlessKit {
protected:
    // Shows a box and records what it looked like when the script ran.
    int Run(const std::string& message, const std::string& ok, const std::string& cancel,
            std::function<void(Window&)> act, int default_button = MessageBoxWindow::kFocusOk,
            std::shared_ptr<Window> parent = nullptr) {
        // The reads must come before act, because act normally closes the box. The script stays in
        // the backend after Run returns, and the next Run replaces it.
        backend->modal_script = [this, act](Window& box) {
            seen_rect = box.ScreenRect();
            auto* b = &box;
            ok_visible = b->Find("OkBtn")->visible();
            cancel_visible = b->Find("CancelBtn")->visible();
            message_rect = b->Find("MessageText")->placed();
            icon_rect = b->Find("IconImage")->placed();
            // A box without focus is recorded as an empty name, which the button table uses as its
            // expected value.
            focused = b->focused() ? b->focused()->name() : "";
            title = b->Find("TitleLabel")->text();
            act(box);
        };
        // The result is 1 for the OK button and 0 for Cancel or a close from the title bar.
        return MessageBoxWindow::Show(parent, "提示", message, ok, cancel, MessageBoxWindow::kIconNone,
                                      default_button);
    }

    Rect seen_rect;
    Rect message_rect;
    Rect icon_rect;
    bool ok_visible = false;
    bool cancel_visible = false;
    std::string focused;
    std::string title;
};

// "Done." is 5 * 8 = 40 px wide, so its text runs from 78 to 118, and 40 + 106 stays below the
// narrowest width of 340. The window is 68 px higher than its content: 88 gives 156 and 108 gives
// 176. Fifty characters need 400 px, more than 296, so they wrap to two lines, 40 px high.
TEST_F(MessageBoxTest, TheBoxIsSizedByItsMessage) {
    // Fixed metrics: 8 px per character, 20 px per line, lines of at most 296 px.
    struct Case {
        std::string message;
        Size window;
        Rect text;
        Rect icon;
    } cases[] = {
        // One line: the narrowest box, content height 88.
        {"Done.", {340, 156}, {78, 62, 118, 82}, {26, 52, 66, 92}},
        // Two lines still fit the smallest content height (h < 41).
        {"one\ntwo", {340, 156}, {78, 52, 102, 92}, {26, 52, 66, 92}},
        // Three lines grow the box downwards: h = 60, content 108.
        {"one\ntwo\nthree", {340, 176}, {78, 52, 118, 112}, {26, 62, 66, 102}},
        // A message that wraps is as wide as the text area allows: 296 + 106.
        {std::string(50, 'w'), {402, 156}, {78, 52, 374, 92}, {26, 52, 66, 92}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.message, "确定", "取消", [](Window& box) { box.Click("OkBtn"); }), 1);
        EXPECT_EQ(seen_rect.width(), c.window.width) << c.message;
        EXPECT_EQ(seen_rect.height(), c.window.height) << c.message;
        EXPECT_EQ(message_rect, c.text) << c.message;
        // The 40 px icon shares its vertical centre with the text. For one line both centre on 72
        // (62 to 82 and 52 to 92), and for three lines both centre on 82.
        EXPECT_EQ(icon_rect, c.icon) << c.message;
        // Centred on the 1920x1080 screen.
        EXPECT_EQ(seen_rect.left, (1920 - c.window.width) / 2);
        // A box of 340 by 156 lands at left 790 and top 462. The three-line box is 20 px higher
        // and so starts 10 px further up, at 452.
        EXPECT_EQ(seen_rect.top, (1080 - c.window.height) / 2);
        EXPECT_EQ(title, "提示");
    }
}

// A button is visible only when it has a text. The default button gets the focus only if it is
// visible: asking for Cancel in a box without one leaves nothing focused and does not fall back to
// OK.
TEST_F(MessageBoxTest, ButtonsFollowTheirTextsAndTheResultTheClick) {
    struct Case {
        std::string ok, cancel;
        int default_button;
        const char* click;  // nullptr: the title bar's close
        bool ok_visible, cancel_visible;
        std::string focused;
        int result;
    } cases[] = {
        {"确定", "取消", MessageBoxWindow::kFocusOk, "OkBtn", true, true, "OkBtn", 1},
        {"确定", "取消", MessageBoxWindow::kFocusCancel, "CancelBtn", true, true, "CancelBtn", 0},
        {"确定", "取消", MessageBoxWindow::kFocusNone, nullptr, true, true, "", 0},
        {"确定", "", MessageBoxWindow::kFocusCancel, "OkBtn", true, false, "", 1},
        // Without buttons only the title bar closes the box.
        {"", "", MessageBoxWindow::kFocusOk, "OkBtn", false, false, "", 0},
    };
    for (const auto& c : cases) {
        const int result = Run("Continue?", c.ok, c.cancel,
                               [&](Window& box) {
                                   // A click on a visible button closes the box, so exists() keeps
                                   // it from being closed a second time. In the last row the
                                   // hidden OK button ignores the click, the box is still there,
                                   // and the close request ends it with 0.
                                   if (c.click) box.Click(c.click);
                                   if (box.exists()) box.RequestClose();
                               },
                               c.default_button);
        EXPECT_EQ(result, c.result) << c.ok << "/" << c.cancel;
        EXPECT_EQ(ok_visible, c.ok_visible);
        EXPECT_EQ(cancel_visible, c.cancel_visible);
        EXPECT_EQ(focused, c.focused);
    }
}

TEST_F(MessageBoxTest, AMinimisedParentIsRestoredBeforeTheBoxShows) {
    auto parent = std::make_shared<MessageBoxWindow>("", "", "", "", 0, -1);
    ASSERT_TRUE(parent->Create(nullptr));
    // The call names the base class because MessageBoxWindow has a static Show of its own, which
    // hides the inherited one.
    parent->Window::Show();
    parent->Minimize();
    // Starts as true so that the test also fails if the script does not run.
    bool parent_minimised_during_box = true;
    Run("x", "确定", "", [&](Window& box) {
        parent_minimised_during_box = parent->minimized();
        box.Click("OkBtn");
    }, MessageBoxWindow::kFocusOk, parent);
    EXPECT_FALSE(parent_minimised_during_box);
    // The parent was shown without a modal loop, so no script closes it and the test has to.
    parent->Close();
}

TEST_F(MessageBoxTest, IconKindsPickTheirPictures) {
    // Kind 2 is the only one of the three with the error picture; 1 and 3 share the other.
    for (int kind : {1, 2, 3}) {
        std::filesystem::path image;
        // Run always passes kIconNone, so this test installs its own script and calls Show
        // directly.
        backend->modal_script = [&](Window& box) {
            image = box.Find("IconImage")->image();
            box.Click("OkBtn");
        };
        MessageBoxWindow::Show(nullptr, "t", "m", "ok", "", kind, 1);
        // Only the file name is compared, so the test does not depend on the folder the pictures
        // are loaded from.
        const std::string name = image.filename().string();
        EXPECT_EQ(name, kind == 2 ? "alert_error.png" : "alert_ok.png") << kind;
    }
}

}  // namespace
}  // namespace taliq::ui
