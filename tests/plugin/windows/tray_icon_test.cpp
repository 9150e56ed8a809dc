#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "plugin/tray/tray_icon_manager.h"
#include "plugin/ui/menu.h"

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

class MainWindowStandIn : public Window {
public:
    MainWindowStandIn() : Window(WindowSpec{"Main", "skin/main/main_window.xml", "KELTO插件"}) {}
    std::vector<std::string> own_menu_clicks;

protected:
    // Only the about item is marked as handled; other clicks and messages go on to the base class.
    // This lets a test see whether the manager leaves the window its own items.
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                bool& handled) override {
        if (message == kWmMenuClick) {
            // The message carries the address of the click in lparam, so the pointer is good only
            // while the sender keeps that object; the name is therefore copied into the list.
            const auto* click = reinterpret_cast<const MenuClick*>(lparam);
            if (click->item == "MenuItem_About") {
                own_menu_clicks.push_back(click->item);
                handled = true;
                return 0;
            }
        }
        return Window::HandleMessage(message, wparam, lparam, handled);
    }
};

class TrayIconTest : public test::HeadlessKit {
protected:
    void SetUp() override {
        HeadlessKit::SetUp();
        // The first time is the pause before a refused icon is tried again, the second the
        // interval at which a hovering pointer is looked at. The tests below count on these exact
        // values.
        TrayIconManager::Reset(TrayIconOptions{100ms, 1000ms});
        main = std::make_shared<MainWindowStandIn>();
        ASSERT_TRUE(main->Create(nullptr));
        main->Show();
    }
    void TearDown() override {
        // The window closes while the manager is still there, because its end is what takes the
        // icon away.
        if (main->exists()) main->Close();
        TrayIconManager::Reset();
        HeadlessKit::TearDown();
    }
    void Mouse(TrayMouse mouse) {
        // A failed assertion here leaves only this helper, not the test that called it; it keeps
        // an empty callback from being called.
        ASSERT_TRUE(backend->tray_mouse);
        backend->tray_mouse(mouse);
    }

    std::shared_ptr<MainWindowStandIn> main;
};

TEST_F(TrayIconTest, LeftClickAndDoubleClickBringTheMainWindowBack) {
    TrayIconManager::Instance()->AddIcon(main);
    EXPECT_TRUE(backend->tray_shown);
    EXPECT_EQ(backend->tray_tip, "KELTOTaliq插件");
    // Both kinds of click must undo both states, so each is tried on a minimized window and then
    // on a hidden one.
    for (auto mouse : {TrayMouse::kLeftDown, TrayMouse::kLeftDoubleClick}) {
        main->Minimize();
        Mouse(mouse);
        EXPECT_FALSE(main->minimized());
        main->Hide();
        Mouse(mouse);
        EXPECT_TRUE(main->visible());
    }
}

TEST_F(TrayIconTest, RightClickOpensTheTwoItemMenuJustAboveTheCursor) {
    TrayIconManager::Instance()->AddIcon(main);
    backend->cursor = Point{1500, 1060};
    Mouse(TrayMouse::kRightDown);
    ASSERT_TRUE(backend->last_menu);
    // The menu is placed 9 above the cursor, 1060 - 9 = 1051, and grows upwards from there.
    EXPECT_EQ(backend->last_menu->at, (Point{1500, 1051}));
    EXPECT_TRUE(backend->last_menu->upwards);
    EXPECT_FALSE(backend->last_menu->leftwards);
    ASSERT_EQ(backend->last_menu->items.size(), 2u);
    EXPECT_EQ(backend->last_menu->items[0].name, "MenuItem_ShowMainWindow");
    EXPECT_EQ(backend->last_menu->items[0].text, "打开主面板");
    EXPECT_EQ(backend->last_menu->items[1].name, "MenuItem_Exit");
    EXPECT_EQ(backend->last_menu->items[1].text, "退出");

    main->Hide();
    ASSERT_TRUE(backend->ChooseMenuItem("MenuItem_ShowMainWindow"));
    EXPECT_TRUE(main->visible());

    Mouse(TrayMouse::kRightDown);
    ASSERT_TRUE(backend->ChooseMenuItem("MenuItem_Exit"));
    EXPECT_TRUE(main->exists());  // the close is posted
    backend->RunPending();
    EXPECT_FALSE(main->exists());
    EXPECT_FALSE(backend->tray_shown);  // the window's end removes the icon
}

TEST_F(TrayIconTest, TheMainWindowsOwnMenuItemsAreLeftToIt) {
    TrayIconManager::Instance()->AddIcon(main);
    Menu menu;
    menu.Add(MakeMenuItem("MenuItem_About", "关于"));
    menu.Add(MakeMenuItem("MenuItem_Other", "其他"));
    menu.Show(main, Point{});
    ASSERT_TRUE(backend->ChooseMenuItem("MenuItem_About"));
    EXPECT_EQ(main->own_menu_clicks, (std::vector<std::string>{"MenuItem_About"}));
    menu.Show(main, Point{});
    bool handled = false;
    MenuClick other{"MenuItem_Other"};
    // The click is handed straight to the manager, bypassing the window, to show that an unknown
    // item leaves the flag false and so remains open to others.
    TrayIconManager::Instance()->HandleMessage(kWmMenuClick, reinterpret_cast<std::intptr_t>(&other), handled);
    EXPECT_FALSE(handled);
    EXPECT_TRUE(main->exists());
}

TEST_F(TrayIconTest, ARefusedIconIsTriedOnceMoreAfterThePause) {
    struct Case {
        int failures;
        bool shown;
        // Calls counts the attempts in total. With one refusal the second attempt succeeds; with
        // two the manager gives up, so there is no third call.
        int calls;
    } cases[] = {{0, true, 1}, {1, true, 2}, {2, false, 2}};
    for (const auto& c : cases) {
        TrayIconManager::Reset(TrayIconOptions{100ms, 1000ms});
        backend->tray_add_failures = c.failures;
        backend->tray_add_calls = 0;
        TrayIconManager::Instance()->AddIcon(main);
        // One millisecond before the pause ends, at most the first attempt may have been made.
        clock->Advance(99ms);
        EXPECT_LE(backend->tray_add_calls, 1);
        clock->Advance(1ms);
        EXPECT_EQ(TrayIconManager::Instance()->shown(), c.shown) << c.failures;
        EXPECT_EQ(backend->tray_add_calls, c.calls) << c.failures;
        // The icon is removed and the failures are cleared so that the next case, and the part
        // after the loop, start clean.
        TrayIconManager::Instance()->RemoveIcon();
        backend->tray_add_failures = 0;
    }
    // No window: nothing is added.
    TrayIconManager::Reset();
    backend->tray_add_calls = 0;
    TrayIconManager::Instance()->AddIcon(nullptr);
    EXPECT_EQ(backend->tray_add_calls, 0);
}

TEST_F(TrayIconTest, HoverIsReportedOnceAndLeaveWhenThePointerMovedAway) {
    TrayIconManager::Instance()->AddIcon(main);
    std::vector<std::intptr_t> reports;
    // The filter only listens: it leaves the handled flag alone, so the window still gets its
    // messages. The address of the list serves as the filter's key.
    main->AddMessageFilter(&reports, [&](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                         bool&) -> std::intptr_t {
        if (message == TrayIconManager::kTrayMessage && wparam == 1) reports.push_back(lparam);
        return 0;
    });
    backend->cursor = Point{10, 10};
    Mouse(TrayMouse::kMove);
    // A second move while already hovering adds no second report.
    Mouse(TrayMouse::kMove);
    backend->RunPending();
    EXPECT_EQ(reports, (std::vector<std::intptr_t>{static_cast<std::intptr_t>(TrayMouse::kHover)}));
    clock->Advance(1000ms);  // still there
    backend->RunPending();
    EXPECT_EQ(reports.size(), 1u);
    // Leaving is noticed by comparing positions at the interval, not by a mouse event. The look at
    // 1000 ms found the pointer in place; the one at 2000 ms finds it moved and reports it.
    backend->cursor = Point{300, 300};
    clock->Advance(1000ms);
    backend->RunPending();
    EXPECT_EQ(reports, (std::vector<std::intptr_t>{static_cast<std::intptr_t>(TrayMouse::kHover),
                                                   static_cast<std::intptr_t>(TrayMouse::kLeave)}));
}

}  // namespace
}  // namespace taliq::ui
