/*
 * Tests the window kit without a real display: layouts, clicks, timers, posted messages, modal
 * windows, menus, animations, mouse filters and text measuring. A RecordingWindow writes its
 * callbacks into one list of strings, so a single comparison checks both what happened and in
 * which order. Nothing moves by itself: posted work waits for RunPending or a modal loop, and
 * timers and animations wait for the fake clock to be advanced. The fixture supplies both for each
 * test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kit_fixture.h"
#include "plugin/ui/menu.h"

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

// Notes each callback as text, and lets a test take over the user messages through on_message.
class RecordingWindow : public Window {
public:
    explicit RecordingWindow(std::filesystem::path layout = std::filesystem::path(TEST_LAYOUT_DIR) / "test_window.xml")
        : Window(WindowSpec{"TestWindow", std::move(layout), "Test"}) {}

    // Entries look like "click:go_button" or "timer:1"; a notification without a sender ends in
    // the colon, as in "windowinit:".
    std::vector<std::string> events;
    std::function<std::intptr_t(std::uint32_t, std::intptr_t, bool&)> on_message;

protected:
    void OnCreate() override { events.push_back("create"); }
    void OnNotify(const Notification& n) override { events.push_back(n.type + ":" + n.sender); }
    void OnTimer(std::uint32_t id) override { events.push_back("timer:" + std::to_string(id)); }
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                bool& handled) override {
        // Only messages from kWmUser up are diverted; the lower ones still reach the base class,
        // which the window needs for its ordinary work. While on_message is set, the base class
        // does not see the diverted ones.
        if (on_message && message >= kWmUser) {
            return on_message(message, lparam, handled);
        }
        return Window::HandleMessage(message, wparam, lparam, handled);
    }
    void OnFinalMessage() override { events.push_back("final"); }
};

class WindowKitTest : public test::HeadlessKit {};

// Clicks on a hidden control or an unknown name leave no trace in the list. A check box reports
// its changed state before the click, so a click handler already finds the new value.
TEST_F(WindowKitTest, AWindowFromItsLayoutRoutesClicksByName) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    ASSERT_NE(window->Find("go_button"), nullptr);
    EXPECT_EQ(window->Find("status_label")->text(), "ready");
    EXPECT_EQ(window->Find("status_label")->kind(), ControlKind::kLabel);
    EXPECT_EQ(window->Find("agree_check")->kind(), ControlKind::kCheckBox);
    EXPECT_EQ(window->Find("name_edit")->kind(), ControlKind::kEdit);
    EXPECT_EQ(window->Find("loading_gif")->kind(), ControlKind::kAnimation);
    EXPECT_EQ(window->Find("body")->kind(), ControlKind::kContainer);
    EXPECT_EQ(window->Find("missing"), nullptr);
    EXPECT_EQ(window->ScreenRect().width(), 300);

    window->Show();
    window->Click("go_button");
    window->Click("hidden_button");  // not visible: no click
    window->Click("agree_check");
    window->Click("nothing_by_that_name");
    EXPECT_TRUE(window->Find("agree_check")->checked());
    EXPECT_EQ(window->events, (std::vector<std::string>{"create", "windowinit:", "click:go_button",
                                                        "selectchanged:agree_check", "click:agree_check"}));

    window->Close();
    // Close takes effect at once, without a turn of the queue, and "final" is the last event the
    // window reports.
    EXPECT_FALSE(window->exists());
    EXPECT_EQ(window->events.back(), "final");
    window->Click("go_button");  // gone: nothing
    EXPECT_EQ(window->events.back(), "final");
}

// The four files fail in different ways: markup that breaks off, valid markup without a window, a
// folder in place of a file, and no file. Each must leave the object without a window and without
// controls.
TEST_F(WindowKitTest, ALayoutThatCannotBeReadCreatesNoWindow) {
    test::TempDir dir;
    test::WriteFile(dir / "broken.xml", "<interface><object class=\"GtkWindow\"");
    test::WriteFile(dir / "nowindow.xml", "<interface><object class=\"GtkBox\" id=\"b\"/></interface>");
    std::filesystem::create_directory(dir / "folder.xml");
    for (const char* name : {"broken.xml", "nowindow.xml", "folder.xml", "absent.xml"}) {
        auto window = std::make_shared<RecordingWindow>(dir / name);
        EXPECT_FALSE(window->Create(nullptr)) << name;
        EXPECT_FALSE(window->exists());
        EXPECT_TRUE(window->controls().empty());
    }
}

TEST_F(WindowKitTest, TimersOfOneSecondFiveSecondsAndOneDayFireInOrder) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    window->events.clear();
    // Set from longest to shortest, so the firing order cannot simply be the order of the calls.
    window->SetTimer(3, 24h);
    window->SetTimer(2, 5s);
    window->SetTimer(1, 1s);
    clock->Advance(5s);
    // Timer 1 fires at 1, 2, 3 and 4 seconds. At 5 seconds both are due, and timer 2 is expected
    // before the fifth firing of timer 1.
    EXPECT_EQ(window->events, (std::vector<std::string>{"timer:1", "timer:1", "timer:1", "timer:1", "timer:2",
                                                        "timer:1"}));
    window->events.clear();
    window->KillTimer(1);
    window->KillTimer(2);
    // The clock already stands at 5 s, so this passes the one-day mark once and ends 5 s after it,
    // well before a second firing.
    clock->Advance(24h);
    EXPECT_EQ(window->events, (std::vector<std::string>{"timer:3"}));
    window->SetTimer(1, 1s);
    window->Close();  // a closed window's timers are gone
    window->events.clear();
    clock->Advance(2s);
    EXPECT_TRUE(window->events.empty());
    // The one-day timer was never killed by hand, so a count of zero shows that closing removed it
    // too.
    EXPECT_EQ(clock->armed(), 0u);
}

TEST_F(WindowKitTest, PostedMessagesKeepTheirOrderAndAreDroppedForAClosedWindow) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    std::vector<std::intptr_t> seen;
    window->on_message = [&](std::uint32_t message, std::intptr_t lparam, bool& handled) {
        handled = true;
        // Other user messages are marked handled as well but are not recorded.
        if (message == kWmUser + 2025) seen.push_back(lparam);
        return 0;
    };
    window->PostMessage(kWmUser + 2025, 0, 1);
    std::thread other([&] { window->PostMessage(kWmUser + 2025, 0, 2); });
    // Joining before the queue runs fixes the order: message 2 is posted after message 1 and
    // before RunPending.
    other.join();
    // Posting only queues, even from the window's own thread; the handler runs later in
    // RunPending.
    EXPECT_TRUE(seen.empty());
    backend->RunPending();
    EXPECT_EQ(seen, (std::vector<std::intptr_t>{1, 2}));
    // This message is still queued when the window closes, so it must be dropped and the count
    // stays at 2.
    window->PostMessage(kWmUser + 2025, 0, 3);
    window->Close();
    backend->RunPending();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(WindowKitTest, AModalWindowReturnsWhenClosedWhilePostedTasksStillRun) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    int tasks_run = 0;
    // Work posted from another thread while the modal loop runs must not wait for it.
    backend->modal_script = [&](Window& modal) {
        // The captured shared pointer keeps the window alive for the detached thread and for the
        // task it posts, whatever the test does with its own pointer.
        std::thread([&, target = modal.shared_from_this()] {
            backend->Post([&] { ++tasks_run; });
            backend->Post([&, target] {
                // The second task finds the first one done, so tasks posted from another thread
                // keep their order inside the modal loop.
                EXPECT_EQ(tasks_run, 1);
                target->Click("go_button");
                // Closing the window is what lets ShowModal below return.
                target->Close();
            });
        }).detach();
    };
    window->ShowModal();
    EXPECT_FALSE(window->exists());
    EXPECT_EQ(tasks_run, 1);
    EXPECT_NE(std::find(window->events.begin(), window->events.end(), "click:go_button"), window->events.end());
}

// The owner marks only its own item as handled. The filter is called either way and learns from
// the flag whether the click is still open.
TEST_F(WindowKitTest, AMenuClickReachesTheOwnerWindowFirstThenItsFilters) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    std::vector<std::string> order;
    window->on_message = [&](std::uint32_t message, std::intptr_t lparam, bool& handled) -> std::intptr_t {
        if (message == kWmMenuClick) {
            const auto* click = reinterpret_cast<const MenuClick*>(lparam);
            // The item's name is copied here, so nothing in the test depends on the click
            // structure after the call.
            order.push_back("window:" + click->item);
            handled = click->item == "MenuItem_Own";
        }
        return 0;
    };
    int tray_handled = 0;
    window->AddMessageFilter(&tray_handled, [&](std::uint32_t message, std::uintptr_t, std::intptr_t lparam,
                                                bool& handled) -> std::intptr_t {
        if (message == kWmMenuClick) {
            // Records the flag as it came in, before the filter sets it itself.
            order.push_back(std::string("tray:") + (handled ? "handled" : "open") + ":" +
                            reinterpret_cast<const MenuClick*>(lparam)->item);
            if (!handled) {
                handled = true;
                ++tray_handled;
            }
        }
        return 0;
    });
    Menu menu;
    menu.Add(MakeMenuItem("MenuItem_Own", "own"));
    menu.Add(MakeMenuItem("MenuItem_Exit", "exit"));
    menu.Show(window, Point{100, 91}, kMenuOpensUpAndLeft);
    ASSERT_TRUE(backend->last_menu);
    EXPECT_EQ(backend->last_menu->at, (Point{100, 91}));
    EXPECT_TRUE(backend->last_menu->upwards);
    EXPECT_TRUE(backend->last_menu->leftwards);
    ASSERT_TRUE(backend->ChooseMenuItem("MenuItem_Own"));
    // Without the flags argument the menu opens neither upwards nor leftwards.
    menu.Show(window, Point{0, 0});
    ASSERT_TRUE(backend->last_menu);
    EXPECT_FALSE(backend->last_menu->upwards);
    EXPECT_FALSE(backend->last_menu->leftwards);
    ASSERT_TRUE(backend->ChooseMenuItem("MenuItem_Exit"));
    // For MenuItem_Own the window sets the flag and the filter sees "handled"; for MenuItem_Exit
    // it stays clear and the filter sees "open". That makes four entries but only one click
    // handled by the filter.
    EXPECT_EQ(order, (std::vector<std::string>{"window:MenuItem_Own", "tray:handled:MenuItem_Own",
                                               "window:MenuItem_Exit", "tray:open:MenuItem_Exit"}));
    EXPECT_EQ(tray_handled, 1);
    window->Close();
}

TEST_F(WindowKitTest, AnAnimationPlayedOnceCallsBackAfterOneRunOfItsFrames) {
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(window->Create(nullptr));
    Control* gif = window->Find("loading_gif");
    ASSERT_EQ(gif->duration(), 800ms);  // eight frames of 100 ms
    int done = 0;
    gif->PlayOnce([&] { ++done; });
    EXPECT_TRUE(gif->playing());
    // One millisecond short of the 800 ms run the callback must not have come; the next
    // millisecond brings it.
    clock->Advance(799ms);
    EXPECT_EQ(done, 0);
    clock->Advance(1ms);
    EXPECT_EQ(done, 1);
    // Time for several more runs passes, and the count stays at 1 because the animation does not
    // repeat.
    clock->Advance(5s);
    EXPECT_EQ(done, 1);
    gif->PlayOnce([&] { ++done; });
    // Stopping before the end discards the callback, so the count still does not rise.
    gif->Stop();
    clock->Advance(5s);
    EXPECT_EQ(done, 1);
    // A still image has no running time.
    EXPECT_EQ(AnimationDuration(std::filesystem::path(TALIQ_RES_DIR) / "skin/common/alert_ok.png"), 0ms);
    window->Close();
}

// The id returned on adding is what removes the filter; the release at 7, 8 comes after that and
// is not recorded.
TEST_F(WindowKitTest, MouseFiltersSeeButtonUpsUntilRemoved) {
    std::vector<Point> seen;
    const auto id = backend->AddMouseFilter([&](const MouseEvent& event) { seen.push_back(event.screen); });
    backend->ReleaseMouse(Point{5, 6});
    backend->RemoveMouseFilter(id);
    backend->ReleaseMouse(Point{7, 8});
    EXPECT_EQ(seen, (std::vector<Point>{{5, 6}}));
}

// Fifty narrow characters need 400 px; at 296 px, 37 fit on the first line (37 * 8 = 296) and 13
// go to the second, giving 296 by 40. "aaaa bbbb" needs 72 px: at a limit of 72 it stays on one
// line, at 35 it breaks at the blank into two lines of 32, the blank itself not counted. Without
// wrapping, the width may exceed the limit.
TEST(HeadlessMetricsTest, LinesWrapAtBlanksAndInsideLongRuns) {
    const HeadlessMetrics m;  // 8 px per narrow char, 16 per wide, 20 px lines
    struct Case {
        std::string text;
        int max_width;
        bool wrap;
        Size expected;
    } cases[] = {
        {"abc", 296, true, {24, 20}},
        {"abc def", 296, false, {56, 20}},
        {std::string(50, 'x'), 296, false, {400, 20}},
        {std::string(50, 'x'), 296, true, {296, 40}},
        {"aaaa bbbb", 35, true, {32, 40}},
        {"aaaa bbbb", 72, true, {72, 20}},
        {"one\ntwo", 296, true, {24, 40}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", 296, true, {32, 20}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0", 32, true, {32, 40}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeasureHeadless(m, c.text, c.max_width, 9999, c.wrap), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace taliq::ui
