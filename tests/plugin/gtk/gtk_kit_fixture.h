#pragma once

// The window kit on GTK under a display of the test's own: the loop pumped
// until a condition holds, windows settled on screen and saved as PNGs under
// the build folder, clicks through the X server.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plugin/support/virtual_display.h"
#include "plugin/ui/gtk_backend.h"
#include "plugin/ui/timer.h"
#include "plugin/ui/window.h"
#include "support/wait.h"
#include "x_click.h"

namespace taliq::ui {

using namespace std::chrono_literals;

class GtkKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("WAYLAND_DISPLAY");
        const std::string no_display = test::EnsureDisplay();
        ASSERT_TRUE(no_display.empty()) << no_display;
        std::string error;
        static std::shared_ptr<Backend> backend = MakeGtkBackend(error);
        ASSERT_TRUE(backend) << error;
        SetBackend(backend);
        SetTimerScheduler(MakeMainLoopTimerScheduler());
        SetResourceDir(TALIQ_RES_DIR);
        std::filesystem::create_directories(SCREENSHOT_DIR);
    }
    void TearDown() override {
        SetModalStartHook(nullptr);
        SetTimerScheduler(nullptr);
    }

    // Runs the loop until `done` or `limit`; true when done. The default is the
    // starved machine's bound: a wait that is meant to end early names its own.
    static bool PumpUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = test::kWaitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Lets the window reach the screen and be painted: its own frame clock
    // reports a drawn frame after it is mapped.
    static void Settle(Window& window) {
        ASSERT_TRUE(PumpUntil([&] { return window.visible() && window.ScreenRect().width() > 1; }));
        gdk_display_sync(gdk_display_get_default());
        int frames = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (frames < 30 && std::chrono::steady_clock::now() < end) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            gdk_display_flush(gdk_display_get_default());
            std::this_thread::sleep_for(10ms);
            ++frames;
        }
    }

    static std::filesystem::path Screenshot(Window& window, const std::string& name) {
        const auto file = std::filesystem::path(SCREENSHOT_DIR) / (name + ".png");
        SaveScreenshot(window, file);
        return file;
    }
    static void SaveScreenshot(Window& window, const std::filesystem::path& file) {
        const Rect r = window.ScreenRect();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, r.width(),
                                                     r.height());
        EXPECT_NE(shot, nullptr) << file;
        if (shot) {
            EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) << file;
            g_object_unref(shot);
        }
    }

    static void ClickAt(Point at, unsigned button = 1) {
        test::FakeClick(at.x, at.y, button);
    }
};

}  // namespace taliq::ui
