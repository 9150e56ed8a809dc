/*
 * Drives the about, update and stop-sync windows through a headless kit and checks their texts,
 * their reuse and what their buttons lead to. Each test shows a window through its class's static
 * Show, finds or clicks controls by name, then reads the effect from the window itself or from the
 * backend, which collects spawned commands and answers modal boxes through a script. The windows
 * are reachable through a static Current, so one left open would carry over into the next test;
 * the fixture closes them after each. The last test needs no window and checks the menu item data
 * alone.
 */
#include <gtest/gtest.h>

#include "common/base/system/version.h"
#include "kit_fixture.h"
#include "plugin/about/about_window.h"
#include "plugin/check_update/check_update_window.h"
#include "plugin/menu/right_icon_menu_item.h"
#include "plugin/update_to_taliq/update_to_taliq_window.h"

namespace taliq::ui {
namespace {

class DialogsTest : public test::HeadlessKit {
protected:
    void TearDown() override {
        // The pointers are converted to the common base so that one loop can serve three unrelated
        // classes. The windows have to close while the kit still runs, hence before the base
        // TearDown.
        for (std::shared_ptr<Window> window :
             {std::shared_ptr<Window>(AboutWindow::Current()), std::shared_ptr<Window>(CheckUpdateWindow::Current()),
              std::shared_ptr<Window>(UpdateToTaliqWindow::Current())}) {
            // Current gives null when nothing is open, and a window that a test closed no longer
            // exists, so both are checked.
            if (window && window->exists()) window->Close();
        }
        HeadlessKit::TearDown();
    }
};

TEST_F(DialogsTest, AboutShowsTheVersionAndAYearNeverBefore2016) {
    auto about = AboutWindow::Show();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->title(), "关于");
    EXPECT_EQ(about->Find("version_table")->text(), base::GetModuleVersion());
    EXPECT_NE(about->Find("copy_right_label")->text().find("2015-"), std::string::npos);
    // The end year has a floor: 2010 is raised to 2016, 2016 stays, and 2031 is used as given.
    EXPECT_NE(AboutWindow::CopyrightNotice(2010).find("2015-2016"), std::string::npos);
    EXPECT_NE(AboutWindow::CopyrightNotice(2016).find("2015-2016"), std::string::npos);
    EXPECT_NE(AboutWindow::CopyrightNotice(2031).find("2015-2031"), std::string::npos);
    EXPECT_NE(AboutWindow::CopyrightNotice(2031).find("\u00A9"), std::string::npos);

    // A second choice brings the same window back.
    about->Minimize();
    EXPECT_EQ(AboutWindow::Show(), about);
    EXPECT_FALSE(about->minimized());
    about->Close();
    EXPECT_FALSE(AboutWindow::Current());
    // Once closed, the window is given up by Current, so this Show has to build a new object. The
    // old pointer is still held here, so the two addresses cannot coincide by reuse of memory.
    auto again = AboutWindow::Show();
    EXPECT_NE(again, about);
}

TEST_F(DialogsTest, CheckUpdateJoinsFeatureLinesAndReplacesTextsInPlace) {
    struct Case {
        std::vector<std::string> lines;
        // The break goes between lines, not after each one: three lines get two breaks, one line
        // gets none, and an empty first line still gets its break, giving "\r\nb".
        std::string joined;
    } cases[] = {{{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a\r\nb\r\nc"}, {{"", "b"}, "\r\nb"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CheckUpdateWindow::JoinFeatures(c.lines), c.joined);
    }
    auto window = CheckUpdateWindow::Show("1.2.0.0", {"a", "b", "c"}, "https://kelto.example/v12");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "更新KELTOTaliq插件");
    EXPECT_EQ(window->Find("NewVersionLabel")->text(), "1.2.0.0");
    EXPECT_EQ(window->Find("NewFeatureEdit")->text(), "a\r\nb\r\nc");
    window->Minimize();
    EXPECT_EQ(CheckUpdateWindow::Show("1.3.0.0", {"new"}, "https://kelto.example/v13"), window);
    EXPECT_FALSE(window->minimized());
    EXPECT_EQ(window->Find("NewVersionLabel")->text(), "1.3.0.0");
    EXPECT_EQ(window->Find("NewFeatureEdit")->text(), "new");

    // The launch is checked only for a user other than root; the cancel steps below run for both.
    // The expected address is v13, because the second Show replaced the address along with the
    // texts.
    if (geteuid() != 0) {
        window->Click("UpdateButton");
        ASSERT_EQ(backend->spawned.size(), 1u);
        EXPECT_EQ(backend->spawned[0].back(), "https://kelto.example/v13");
        EXPECT_TRUE(window->exists());
    }
    window->Click("CancelBtn");
    EXPECT_FALSE(window->exists());
    EXPECT_FALSE(CheckUpdateWindow::Current());
}

TEST_F(DialogsTest, AnUpdateAddressThatIsNotHttpsIsNeverOpened) {
    auto window = CheckUpdateWindow::Show("9", {}, "http://kelto.example/plain");
    window->Click("UpdateButton");
    window = CheckUpdateWindow::Show("9", {}, "file:///bin/sh");
    window->Click("UpdateButton");
    // Checked once for both clicks: neither the plain http address nor the file address may have
    // started a process.
    EXPECT_TRUE(backend->spawned.empty());
}

TEST_F(DialogsTest, DecliningStopSyncRecordsOnlyTheAskedEvent) {
    std::vector<std::pair<std::int32_t, double>> recorded;
    int handler_calls = 0;
    auto window = UpdateToTaliqWindow::Show([&](bool) { ++handler_calls; },
                                            [&](std::int32_t code, double value) { recorded.emplace_back(code, value); });
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "终止同步");
    std::string asked;
    // The script plays the user in the modal box. It has run by the time Click returns, which is
    // why the text it stored can be compared straight afterwards.
    backend->modal_script = [&](Window& box) {
        asked = box.Find("MessageText")->text();
        box.Click("CancelBtn");
    };
    window->Click("UpdateButton");
    EXPECT_EQ(asked, "确定要终止KELTO与Taliq的同步？");
    // Event 10 is recorded for the question itself, whatever the answer; a refusal adds no second
    // event and leaves the window open.
    EXPECT_EQ(recorded, (std::vector<std::pair<std::int32_t, double>>{{10, 0}}));
    EXPECT_TRUE(window->exists());
    EXPECT_EQ(handler_calls, 0);

    // Closing the box without choosing a button counts as a refusal too: one more event for the
    // second question makes two.
    backend->modal_script = [&](Window& box) { box.RequestClose(); };
    window->Click("UpdateButton");
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(window->exists());
}

TEST_F(DialogsTest, AcceptingStopSyncClosesTheWindowBeforeTheHandler) {
    std::vector<std::pair<std::int32_t, double>> recorded;
    bool window_gone_in_handler = false;
    std::optional<bool> handler_argument;
    auto window = UpdateToTaliqWindow::Show(
        [&](bool argument) {
            handler_argument = argument;
            // Sampled inside the handler, since a check after the click could not tell whether the
            // window went before or after the call.
            window_gone_in_handler = !UpdateToTaliqWindow::Current();
        },
        [&](std::int32_t code, double value) { recorded.emplace_back(code, value); });
    backend->modal_script = [&](Window& box) { box.Click("OkBtn"); };
    window->Click("UpdateButton");
    EXPECT_EQ(recorded, (std::vector<std::pair<std::int32_t, double>>{{10, 0}, {11, 0}}));
    EXPECT_TRUE(window_gone_in_handler);
    // An optional that was never set does not equal false, so this also fails if the handler was
    // not called.
    EXPECT_EQ(handler_argument, false);
    EXPECT_FALSE(window->exists());
}

TEST_F(DialogsTest, TheNewVersionDotSitsAtTheRightOfItsItem) {
    RightIconMenuItem item;
    item.name = "MenuItem_CheckUpdate";
    item.text = "检查更新";
    EXPECT_FALSE(item.ToMenuItem().show_right_icon);
    item.ShowNewVersionDot();
    const auto spec = item.ToMenuItem();
    EXPECT_TRUE(spec.show_right_icon);
    EXPECT_EQ(spec.right_icon_size, (Size{6, 6}));
    EXPECT_EQ(spec.right_icon_offset, (Point{5, 9}));
    EXPECT_TRUE(std::filesystem::is_regular_file(spec.right_icon));
}

}  // namespace
}  // namespace taliq::ui
