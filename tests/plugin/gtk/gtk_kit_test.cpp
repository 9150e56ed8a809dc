/*
 * Opens the wizard's windows under the test's display and compares their texts, sizes and
 * positions with expected values. The usual path is to open a window, pump the main loop until it
 * is painted, save a picture and close it. Tests of the full main window also start the shared
 * thread manager before they build the window's message channel, and stop it only after the window
 * is gone. Other tests run the wizard program as a process of its own from a temporary root and
 * judge it by exit status, log folder and error output.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/system/version.h"
#include "platform/registry/registry.h"
#include "gtk_kit_fixture.h"
#include "x_click.h"
#include "plugin/about/about_window.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/check_update/check_update_window.h"
#include "plugin/invite/invite_to_taliq_window.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/browser_registration_view.h"
#include "plugin/browser/webkit_engine.h"
#include "plugin/config/config_manager.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/thread/thread_manager.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/startup/single_instance.h"
#include "plugin/startup/wizard_startup.h"
#include "plugin/tray/tray_icon_manager.h"
#include "plugin/ui/gtk_backend.h"
#include "plugin/ui/menu.h"
#include "plugin/ui/single_window.h"
#include "plugin/ui/timer.h"
#include "plugin/update_to_taliq/update_to_taliq_window.h"
#include "plugin/support/virtual_display.h"
#include "support/account_share.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/thread_shortage.h"

// POSIX leaves this declaration to the program. The tests hand the environment on to the wizards
// they start.
extern char** environ;

// GTK's libraries are built without frame pointers: leak reports need the slow
// unwinder to see that an allocation came from them (scripts/lsan.supp). One
// definition serves every test of the plugin program.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace taliq::ui {
namespace {

using namespace std::chrono_literals;

// The main window's layout without its behaviour (the authorization window
// has tests of its own).
class MainLayoutWindow : public Window {
public:
    // The last string is the text that the layout test expects in title_label.
    MainLayoutWindow() : Window(WindowSpec{"Main", "skin/main/main_window.xml", "KELTO插件"}) {}
};

// Walks a table of windows: each is opened, its listed controls are compared with their texts, and
// it is pictured and closed before the next one opens, so that no window covers another in a
// picture.
TEST_F(GtkKitTest, EveryWindowOpensFromItsLayoutWithItsTexts) {
    struct Shot {
        std::string name;
        // Returns the base type, so that windows of different classes go through one loop.
        std::function<std::shared_ptr<Window>()> open;
        // Pairs of control name and expected text. For the update window the two features "更快的同步"
        // and "Fixes" must arrive as one text joined by "\r\n".
        std::vector<std::pair<std::string, std::string>> texts;
    } shots[] = {
        {"about", [] { return std::shared_ptr<Window>(AboutWindow::Show()); },
         {{"version_table", base::GetModuleVersion()}}},
        {"check_update",
         [] { return std::shared_ptr<Window>(CheckUpdateWindow::Show("1.2.0.0", {"更快的同步", "Fixes"}, "https://k.example/")); },
         {{"NewVersionLabel", "1.2.0.0"}, {"NewFeatureEdit", "更快的同步\r\nFixes"}}},
        {"update_to_taliq", [] { return std::shared_ptr<Window>(UpdateToTaliqWindow::Show(nullptr, nullptr)); },
         {{"UpdateButton", "终止同步"}}},
        {"invite", [] { return std::shared_ptr<Window>(InviteToTaliqWindow::Show("", "https://taliq.example/j/1")); },
         {{"copy_link_button", "复制邀请链接"}}},
        {"bar_code",
         [] { return std::shared_ptr<Window>(ShowBarCodeWindow(nullptr, "", "https://taliq.example/j/2", nullptr, Point{60, 60})); },
         {{"link_text_edit", "https://taliq.example/j/2"}}},
        {"main_window",
         [] {
             auto main = std::make_shared<MainLayoutWindow>();
             main->Create(nullptr);
             main->Center();
             main->Show();
             return std::shared_ptr<Window>(main);
         },
         {{"title_label", "KELTO插件"}}},
    };
    for (auto& shot : shots) {
        auto window = shot.open();
        ASSERT_TRUE(window && window->exists()) << shot.name;
        for (auto& [control, text] : shot.texts) {
            // ASSERT, because the next line dereferences the control.
            ASSERT_NE(window->Find(control), nullptr) << shot.name << " " << control;
            EXPECT_EQ(window->Find(control)->text(), text) << shot.name;
        }
        Settle(*window);
        const auto file = Screenshot(*window, shot.name);
        // Only shows that a picture of some substance was written; its content is not compared.
        EXPECT_GT(std::filesystem::file_size(file), 500u) << shot.name;
        window->Close();
    }
}

// Show does not return until the box is answered, so the measuring happens in the modal start hook
// while the box is open. The hook then clicks OkBtn, which ends Show with 1, and the sizes are
// compared afterwards.
TEST_F(GtkKitTest, TheMessageBoxOnScreenHasTheComputedSize) {
    struct Case {
        std::string name;
        std::string message;
        int width;
        int height_at_least;
    } cases[] = {
        {"message_box_one_line", "同步已完成。", 340, 156},
        {"message_box_wrapped",
         "无法连接到Taliq服务器，请检查网络连接和代理设置，然后再试一次。如果问题仍然存在，请联系管理员。", 402, 156},
    };
    for (const auto& c : cases) {
        Rect seen;
        // Captures the case and the rectangle by reference, so it is valid for this round only.
        // The next round replaces it, and the fixture's TearDown removes the last one.
        SetModalStartHook([&](Window& box) {
            Settle(box);
            seen = box.ScreenRect();
            Screenshot(box, c.name);
            box.Click("OkBtn");
        });
        EXPECT_EQ(MessageBoxWindow::Show(nullptr, "提示", c.message, "确定", "取消", MessageBoxWindow::kIconOk,
                                         MessageBoxWindow::kFocusOk),
                  1);
        // The width may differ by 8 pixels, so 340 allows 332 to 348. The height has a wider range
        // upwards: 156 allows 152 to 216.
        EXPECT_NEAR(seen.width(), c.width, 8) << c.name;
        EXPECT_GE(seen.height(), c.height_at_least - 4) << c.name;
        EXPECT_LE(seen.height(), c.height_at_least + 60) << c.name;
    }
}

// Connectivity that never changes.
class QuietNetworkMonitor : public network::NetworkMonitorImpl {
public:
    // Start and Stop succeed without doing anything and the connection counts as up, so the
    // monitor gives the window no reason to change its page.
    bool Start() override { return true; }
    bool IsConnected() override { return true; }
    bool Stop() override { return true; }
};

// Brings the main window to each page through its configuration alone: arrange writes the state,
// the window is created from it, and the control named in shown must become visible.
TEST_F(GtkKitTest, TheMainWindowsPagesOnScreen) {
    // Comes first, because each window's channel below is given the logic thread.
    auto threads = base::ThreadManager::Instance();
    threads->Start();
    test::TempDir root("ktq-pages");
    struct Page {
        std::string name;
        // Runs before the window is made, so the window finds this state when it is created.
        std::function<void(ConfigManager&)> arrange;
        std::string shown;
    } pages[] = {
        {"main_registration", [](ConfigManager&) {}, "browser_layout"},
        {"main_syncing", [](ConfigManager& c) { c.SetCropBound(); }, "syncing_status_layout"},
        {"main_finished",
         [](ConfigManager& c) {
             // With 40 of 40 users processed the sync counts as finished. The syncing page above
             // binds too but sets no counts.
             c.SetCropBound();
             c.SetUploadUsersTotal(40);
             c.SetUploadUsersProcessedCount(40);
         },
         "sync_finish_layout"},
        {"main_finished_red_dot",
         [](ConfigManager& c) {
             c.SetCropBound();
             c.SetUploadUsersTotal(40);
             c.SetUploadUsersProcessedCount(40);
             c.SetShowMainMenuWithRedDot(true);
         },
         "sync_finish_layout"},
        {"main_activated_users",
         [](ConfigManager& c) {
             // The same finished sync as before; the 12 active users are what leads to
             // status_layout instead of sync_finish_layout.
             c.SetCropBound();
             c.SetUploadUsersTotal(40);
             c.SetUploadUsersProcessedCount(40);
             c.SetActiveTaliqUserCount(12);
         },
         "status_layout"},
        {"main_error_dissolved",
         [](ConfigManager& c) {
             c.SetCropBound();
             c.SetCropDissolved(true);
         },
         "net_error_crop_dissolve_layout"},
        {"main_moved_to_taliq",
         [](ConfigManager& c) {
             c.SetCropBound();
             c.SetHasUpgradedToTaliq(true);
         },
         "manager_taliq_layout"},
    };
    int round = 0;
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        // Folders "1", "2" and so on, one for each page, so that no stored configuration reaches
        // the next round.
        const auto folder = root / std::to_string(++round);
        std::filesystem::create_directories(folder / "kelto" / "bin");
        std::ofstream(folder / "kelto" / "bin" / "RosterDesk.exe") << "x";
        // A KELTO too old for the flow keeps every page still for its picture.
        std::ofstream(folder / "kelto" / "keltover.sys") << "2011\n";
        auto config = std::make_shared<ConfigManager>(folder / "config");
        config->SetLoginCredentials(10001, "skey-for-the-picture", "token-for-the-picture");
        page.arrange(*config);
        AuthorizationWindowServices services;
        // The channel name below joins the process id and the round, such as "GP4321.2" for
        // process 4321 in round 2, so that neither a parallel test run nor an earlier round shares
        // it.
        services.config = config;
        services.channel = std::make_shared<base::InterprocessMessageSource>(
            "GP" + std::to_string(getpid()) + "." + std::to_string(round), false, threads->logic_thread);
        services.network_monitor = std::make_shared<QuietNetworkMonitor>();
        services.is_process_running = [](const std::string&) { return true; };
        AuthorizationWindowOptions options;
        options.kelto_install_dir = folder / "kelto";
        auto window = std::make_shared<CAuthorizationWindow>(services, options);
        ASSERT_TRUE(window->Create(nullptr));
        window->Move(Point{100, 100});
        // The qualified call runs the base class's Show without virtual dispatch, which puts the
        // window on screen just as it was created.
        window->Window::Show();
        Settle(*window);
        // The page may appear only after further turns of the loop, so it is awaited. The second
        // Settle then gives it time to be painted before the picture.
        ASSERT_TRUE(PumpUntil([&] { return window->Find(page.shown) && window->Find(page.shown)->visible(); }));
        Settle(*window);
        const auto file = Screenshot(*window, page.name);
        EXPECT_GT(std::filesystem::file_size(file), 500u);
        // The menu button is drawn with its pictures, the red dot's when a
        // new version waits.
        const auto images = window->Find("menu_button")->button_images();
        // The first picture is the one compared. It follows the flag in the configuration, which
        // only the red dot page sets.
        EXPECT_EQ(images[0].filename(), config->ShowMainMenuWithRedDot() ? "menu_notification_normal.png"
                                                                         : "menu_button.png");
        GtkWidget* button = static_cast<GtkWidget*>(window->native_control("menu_button"));
        ASSERT_TRUE(button && GTK_IS_IMAGE(gtk_bin_get_child(GTK_BIN(button))));
        // Pixbuf storage means that the button's child holds a loaded picture; an empty image
        // would report another type.
        EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(gtk_bin_get_child(GTK_BIN(button)))), GTK_IMAGE_PIXBUF);
        window->Close();
        // Lets the closing finish before this round's configuration and services go out of scope.
        PumpUntil([&] { return !window->exists(); });
    }
    // Runs after the last window has closed. The threads stop last, since the channels were built
    // on the logic thread.
    TrayIconManager::Reset();
    threads->Stop();
}

// The first web view under `widget`, or null.
GtkWidget* FindWebView(GtkWidget* widget) {
    // Searches depth first and stops at the first hit; a widget that is neither a web view nor a
    // container ends its branch with null.
    if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    // GTK returns a new list here, which the caller frees. The widgets in it still belong to the
    // container, so only the list is released.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) found = FindWebView(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// The registration page in WebKit inside the main window: the view sits in the
// window's page area; a site that refuses the connection raises the error block.
TEST_F(GtkKitTest, TheRegistrationPageShowsInTheMainWindowsPageArea) {
    // Builds the main window with a real web view whose site refuses the connection, then checks
    // two things: where the view sits in the widget tree, and that the error block takes its place
    // once the load has failed.
    auto threads = base::ThreadManager::Instance();
    threads->Start();
    test::TempDir root("ktq-regview");
    std::filesystem::create_directories(root / "kelto" / "bin");
    std::ofstream(root / "kelto" / "bin" / "RosterDesk.exe") << "x";
    std::ofstream(root / "kelto" / "keltover.sys") << "2011\n";
    // A port nobody listens on: the load fails at once.
    const test::ReservedPort closed;
    // One origin serves the engine's bridge, the client and, with a slash added, the window's
    // site, so they all speak of the same address.
    const std::string site = "https://127.0.0.1:" + std::to_string(closed.port());
    browser::WebKitEngineOptions engine_options;
    engine_options.extensions_folder = WEB_EXTENSIONS_FOLDER;
    engine_options.bridge_origin = site;
    std::unique_ptr<browser::BrowserEngine> engine = browser::MakeWebKitEngine(engine_options);
    ASSERT_TRUE(engine);

    AuthorizationWindowServices services;
    services.config = std::make_shared<ConfigManager>(root / "config");
    services.channel = std::make_shared<base::InterprocessMessageSource>(
        "GR" + std::to_string(getpid()), false, threads->logic_thread);
    services.network_monitor = std::make_shared<QuietNetworkMonitor>();
    services.is_process_running = [](const std::string&) { return true; };
    BrowserRegistrationViewOptions view;
    // Captures the local pointer by reference, so engine has to outlive every call the view makes.
    // It is declared before the window for that reason.
    view.engine = [&engine] { return engine.get(); };
    view.client.administration_origin = site;
    view.client.database.location.install_dir = root / "kelto";
    view.shell_open = [](const std::string&) {};
    services.registration_view = MakeBrowserRegistrationViewFactory(view);
    AuthorizationWindowOptions options;
    options.kelto_install_dir = root / "kelto";
    options.admin_site = site + "/";
    auto window = std::make_shared<CAuthorizationWindow>(services, options);
    ASSERT_TRUE(window->Create(nullptr));
    window->Window::Show();
    Settle(*window);

    // The kit hands out its native window as an untyped pointer, so the web view is looked for in
    // the GTK tree below it.
    GtkWidget* web_view = FindWebView(static_cast<GtkWidget*>(window->native_handle()));
    ASSERT_NE(web_view, nullptr);
    GtkWidget* area = gtk_widget_get_parent(web_view);
    ASSERT_TRUE(GTK_IS_BUILDABLE(area));
    EXPECT_STREQ(gtk_buildable_get_name(GTK_BUILDABLE(area)), "registration_view_layout");
    // Waits for the failed load. The two checks after it mean something only then, as the view may
    // be visible until the error arrives.
    EXPECT_TRUE(PumpUntil([&] { return window->Find("browser_loading_error_layout")->visible(); }));
    EXPECT_FALSE(window->registration_view()->visible());
    EXPECT_FALSE(gtk_widget_get_visible(web_view));

    // The order matters: the window and its web view go first, then the engine they use, then the
    // tray icon and last the threads.
    window->Close();
    PumpUntil([&] { return !window->exists(); });
    engine->Shutdown();
    TrayIconManager::Reset();
    threads->Stop();
}

// The shown pop-up menu's own window (a GtkMenu in a pop-up toplevel), or null.
GtkWidget* ShownMenu() {
    // The list is the caller's to free, while its windows are not. A toplevel may have no child,
    // hence the null check.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item && !found; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        // GTK can keep the toplevel of a closed menu, so only a mapped one counts as shown.
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) found = child;
    }
    g_list_free(toplevels);
    return found;
}

// Each alignment puts its own corner of the menu at the point.
TEST_F(GtkKitTest, AMenuOpensFromThePointInTheDirectionAsked) {
    // Opens the same two-item menu at one point with each alignment and compares the edges of its
    // window with that point.
    auto main = std::make_shared<MainLayoutWindow>();
    ASSERT_TRUE(main->Create(nullptr));
    main->Move(Point{100, 100});
    main->Window::Show();
    Settle(*main);
    // Placed well inside the screen, so that the menu has room to open in each direction and need
    // not be moved.
    const Point at{600, 500};
    struct Case {
        const char* name;
        MenuAlignment alignment;
    } cases[] = {{"down and right", {}}, {"up", kMenuOpensUp}, {"up and left", kMenuOpensUpAndLeft}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Menu menu;
        menu.Add(MakeMenuItem("MainWndMenuItem_Help_And_Feedback", "帮助与反馈"));
        menu.Add(MakeMenuItem("MainWndMenuItem_About", "关于"));
        menu.Show(main, at, c.alignment);
        GtkWidget* shown = nullptr;
        // A widget that has not been laid out yet reports a height of 1, so a larger one shows
        // that the menu has its size.
        ASSERT_TRUE(PumpUntil([&] {
            shown = ShownMenu();
            return shown && gtk_widget_get_allocated_height(shown) > 1;
        }));
        // The condition is never true, so this simply runs the loop for 100 ms and lets the menu
        // reach its final place.
        PumpUntil([] { return false; }, 100ms);
        GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(shown));
        int x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        // Built from origin and size: a menu of 150 by 60 at (450, 440) gives right 600 and bottom
        // 500, which is what "up and left" must yield for the point (600, 500).
        const Rect placed{x, y, x + gdk_window_get_width(window), y + gdk_window_get_height(window)};
        EXPECT_GT(placed.width(), 10);
        EXPECT_EQ(c.alignment.leftwards ? placed.right : placed.left, at.x);
        EXPECT_EQ(c.alignment.upwards ? placed.bottom : placed.top, at.y);
        // The next round must not begin while this menu is mapped, or ShownMenu could return the
        // old one.
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
        ASSERT_TRUE(PumpUntil([] { return ShownMenu() == nullptr; }));
    }
    main->Close();
}

TEST_F(GtkKitTest, AClipboardCopyRoundTrips) {
    // Holds Chinese characters, so the round trip covers more than ASCII text.
    const std::string text = "https://taliq.example/邀请/1";
    EXPECT_TRUE(CopyTextToClipboard(text));
    EXPECT_EQ(CurrentBackend().ClipboardText(), text);
}

// Uses real clicks through the X server. The first lands inside the pop-up and must leave it open,
// the second lands on the main window and must close it.
TEST_F(GtkKitTest, ThePopUpClosesOnAButtonReleasedOverAnotherWindowNotOverItself) {
    auto main = std::make_shared<MainLayoutWindow>();
    ASSERT_TRUE(main->Create(nullptr));
    main->Move(Point{400, 200});
    main->Window::Show();
    Settle(*main);
    auto popup = ShowBarCodeWindow(main, "", "link", nullptr, Point{40, 40});
    ASSERT_TRUE(popup);
    Settle(*popup);
    const Rect inside = popup->ScreenRect();
    ClickAt(Point{inside.left + 20, inside.top + 20});
    // A fixed wait, since there is no event to wait for: a pop-up that wrongly closes gets 300 ms
    // to do so before the check.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(popup->exists());
    const Rect over_main = main->ScreenRect();
    // 30 pixels in from the main window's lower left corner, away from the pop-up near the upper
    // left of the screen.
    ClickAt(Point{over_main.left + 30, over_main.bottom - 30});
    EXPECT_TRUE(PumpUntil([&] { return !popup->exists(); }));
    main->Close();
}

// The program staged in a root of its own, as it is installed.
TEST_F(GtkKitTest, ASecondWizardActivatesTheFirstAndEndsWithZero) {
    // Starts the staged program twice. The first has to show its main window before the second
    // starts, so that the second finds a running instance to activate.
    test::TempDir root("ktq-wiz");
    std::filesystem::create_directories(root / "bin");
    const std::filesystem::path program = WIZARD_PROGRAM;
    std::filesystem::copy_file(program, root / "bin" / "KeltoTaliqPlugin");
    std::filesystem::copy(TALIQ_RES_DIR, root / "bin" / "res", std::filesystem::copy_options::recursive);
    const std::string exe = (root / "bin" / "KeltoTaliqPlugin").string();
    auto start = [&] {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
        return pid;
    };
    // Compares whole lines, and answers false as long as the program has not made its log folder,
    // so it can be polled from the start.
    auto logged = [&](const std::string& line) {
        if (!std::filesystem::exists(root / "Logs")) return false;
        for (const auto& text : test::ReadLogTexts(root / "Logs")) {
            if (text == line) return true;
        }
        return false;
    };
    // The programs under test unwind as this process does.
    const char* asan = getenv("ASAN_OPTIONS");
    // Keeps the options already set and adds one at the end: "a=1" becomes
    // "a=1:fast_unwind_on_malloc=0". It changes this process's environment, which start() passes
    // on.
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0").c_str(), 1);
    const pid_t first = start();
    ASSERT_TRUE(PumpUntil([&] { return logged("End show main window"); }));
    auto log_files = [&] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "Logs")) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    };
    // Taken before the second start, so that any new log file shows up as a difference.
    const std::size_t files_before = log_files();
    const pid_t second = start();
    int status = -1;
    // Blocks without pumping the loop, which is fine here as both wizards run in processes of
    // their own.
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log_files(), files_before);  // the second one logs nothing
    EXPECT_TRUE(PumpUntil([&] { return logged("[Startup] Activated by another instance."); }));
    kill(first, SIGTERM);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Needs no waiting: the process has been reaped, so its log is complete.
    EXPECT_TRUE(logged("[Startup] Exit."));
    std::error_code error;
    // The value names the staged root and not the program file in its bin folder.
    EXPECT_EQ(platform::RegistryReadString(kWizardRegistryKey, "Executable", error), root.path().string());
}

// The first wizard holds its lock but never answers: the second still ends
// with 0 and shows nothing.
TEST_F(GtkKitTest, ASecondWizardThatGetsNoAnswerEndsWithZero) {
    // The test itself plays the first wizard by holding the lock file. Nothing listens for the
    // second wizard's request, so it has to give up by itself.
    test::TempDir root("ktq-wiz2");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file(WIZARD_PROGRAM, root / "bin" / "KeltoTaliqPlugin");
    const auto folder = SingleInstanceFolder();
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    // O_CLOEXEC keeps the descriptor out of the spawned wizard; an inherited one would share this
    // very lock.
    const int lock = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // LOCK_NB makes the test fail at once, instead of hanging, when another process already holds
    // the lock.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string exe = (root / "bin" / "KeltoTaliqPlugin").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t second = 0;
    ASSERT_EQ(posix_spawn(&second, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = -1;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "Logs"));
    // Closing the only descriptor releases the lock, so later wizards can start normally.
    close(lock);
}

// Started by another account than root, the wizard says in one line and in
// its message box that it needs root, and goes no further.
TEST_F(GtkKitTest, WithoutRootTheWizardSaysItNeedsRoot) {
    // Only root may change to another account, as the child does below.
    if (geteuid() != 0) GTEST_SKIP() << "the test starts the wizard as another account";
    test::TempDir root("ktq-wizu");
    std::filesystem::create_directories(root / "bin");
    // Mode 0755 for both folders, so that the other account can enter them and reach the program.
    for (const auto& path : {root.path(), root / "bin"}) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    }
    // Copies nobody may run and read, whatever the modes in the checkout and
    // the build tree.
    test::CopyReadableByEveryAccount(WIZARD_PROGRAM, root / "bin" / "KeltoTaliqPlugin");
    test::CopyReadableByEveryAccount(TALIQ_RES_DIR, root / "bin" / "res");
    const std::string exe = (root / "bin" / "KeltoTaliqPlugin").string();
    const std::string err = (root / "err").string();
    // Its environment is this one but for the sanitizer options, which name
    // copies of their suppressions files that nobody may read, not the
    // checkout's; made before the fork, as the child may not allocate.
    const std::vector<std::string> shared = test::ShareSanitizerSuppressions(root.path());
    // Holds plain pointers into shared and environ, so neither may change before execve has read
    // them.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The name is the part before "=": for "ASAN_OPTIONS=x" strcspn gives 12. The search below
        // adds the "=" again, so that a name does not match a longer one that begins with it.
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        const auto replaced = std::find_if(
            shared.begin(), shared.end(),
            [&](const std::string& given) { return given.rfind(std::string(name) + "=", 0) == 0; });
        envp.push_back(const_cast<char*>(replaced != shared.end() ? replaced->c_str() : *entry));
    }
    // execve finds the end of the environment by this null pointer.
    envp.push_back(nullptr);
    const pid_t wizard = fork();
    ASSERT_GE(wizard, 0);
    // The child opens the error file while it is still root, because nobody may lack the right to
    // create it there. The group changes before the user, as the reverse order would lose the
    // right to change it. Exit codes 99 and 98 tell a failed change of account from a failed
    // execve.
    if (wizard == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 2);
        // nobody
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
        // Leaves without running the exit handlers and destructors that belong to the parent's
        // copy of the test.
        _exit(98);
    }
    ASSERT_TRUE(PumpUntil([&] { return test::ReadFile(err).find(kNeedsRootLine) != std::string::npos; }))
        << test::ReadFile(err);
    PumpUntil([] { return false; }, 2500ms);  // the box reaches the screen and is painted
    GdkWindow* screen = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen),
                                                 gdk_window_get_height(screen));
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (std::filesystem::path(SCREENSHOT_DIR) / "wizard_without_root.png").c_str(),
                                "png", nullptr, nullptr));
    g_object_unref(shot);
    // The box waits for its OK; the wizard made nothing of its own meanwhile.
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running, so the box has not closed
    // by itself.
    EXPECT_EQ(waitpid(wizard, &status, WNOHANG), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "Logs"));
    kill(wizard, SIGTERM);
    ASSERT_EQ(waitpid(wizard, &status, 0), wizard);
    // One line of its own (the desktop libraries may add warnings of theirs).
    const std::string text = test::ReadFile(err);
    // Counts each place where the program's prefix occurs, searching on from one character past
    // the last hit. Lines without the prefix do not count.
    std::size_t own = 0;
    for (std::size_t at = text.find("KeltoTaliqPlugin:"); at != std::string::npos;
         at = text.find("KeltoTaliqPlugin:", at + 1)) {
        ++own;
    }
    EXPECT_EQ(own, 1u) << text;
}

// The system refuses the wizard a thread it needs: its error box on screen
// says so, with the thread and why, and the start ends with 5.
TEST_F(GtkKitTest, AStartRefusedAThreadShowsItsErrorBox) {
    if (!test::ThreadShortageTestable()) GTEST_SKIP() << test::kThreadShortageUntestable;
    // In this style the child runs the test binary anew instead of going on from a fork, which
    // suits a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that shows it is an account of its own, which may enter
    // neither the checkout nor the build tree: it reads the layouts and images
    // from a copy, and its picture goes where it may write.
    const test::AccountShare share({TALIQ_RES_DIR});
    // Replaces the folder set by the fixture, so it has to come before any window loads its
    // layout.
    SetResourceDir(share / "res");
    const auto shot = share.writable() / "wizard_thread_refused.png";
    // The child sets the hook that pictures and answers the box, waits for the font threads to
    // end, refuses new threads and only then starts the wizard's. Status 9 means that the wait ran
    // out, and 0 that no thread was refused; both differ from the expected status.
    EXPECT_EXIT(
        {
            SetModalStartHook([&shot](Window& box) {
                Settle(box);
                SaveScreenshot(box, shot);
                box.Click("OkBtn");
            });
            // Pango's font threads, made with the backend, have ended: the
            // threads left are the process's for good.
            const auto pango_reading = [] {
                // Each thread has a folder here whose comm file holds its name. A thread that ends
                // during the walk leaves a file that cannot be read, and it is passed over.
                for (const std::string& task : test::ProcFolderEntries("/proc/self/task")) {
                    std::ifstream comm("/proc/self/task/" + task + "/comm");
                    std::string name;
                    if (std::getline(comm, name) && name.rfind("[pango]", 0) == 0) return true;
                }
                return false;
            };
            if (!test::WaitUntil([&] { return !pango_reading(); })) std::_Exit(9);
            test::RefuseEveryNewThread();
            std::_Exit(StartWizardThreads().value_or(0));
        },
        ::testing::ExitedWithCode(kStartRefusedStatus),
        // The first thread it makes, or a later one when a thread of GLib's
        // still ending on a loaded machine leaves room for one more.
        "KeltoTaliqPlugin: cannot start: the system refused [A-Za-z]+Thread a resource");
    // The picture was written by the child, so its presence also shows that the box was really
    // opened there.
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 500u);
    // Moves a copy out of the shared folder to the other pictures, replacing the one from an
    // earlier run.
    std::filesystem::copy_file(shot, std::filesystem::path(SCREENSHOT_DIR) / "wizard_thread_refused.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// Stands outside the fixture, whose SetUp would provide a display.
TEST(WizardWithoutDisplayTest, SaysSoInOneLineAndFails) {
    test::TempDir out("ktq-nodisp");
    // env removes both variables for the wizard alone, so this process keeps its display. Error
    // output goes to a file for the checks below.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(WIZARD_PROGRAM) + "' 2>'" +
                                (out / "err").string() + "'";
    // std::system returns a wait status, which is why the exit code is taken out with the macros.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string text = test::ReadFile(out / "err");
    EXPECT_NE(text.find("display"), std::string::npos);
    // Counts line ends, so the message must be one line that ends with a newline; an unfinished
    // line would count as 0.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace taliq::ui
