/*
 * Gives each test a fresh headless backend and a clock that moves only when told to, installed
 * globally before the test and removed after it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plugin/ui/headless_backend.h"
#include "support/temp_dir.h"
#include "plugin/ui/timer.h"
#include "plugin/ui/window.h"

namespace taliq::test {

// The headless kit with a fake clock, the project's resources installed.
class HeadlessKit : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<ui::HeadlessBackend>();
        clock = std::make_shared<ui::FakeTimerScheduler>();
        ui::SetBackend(backend);
        ui::SetTimerScheduler(clock);
        ui::SetResourceDir(TALIQ_RES_DIR);
    }
    void TearDown() override {
        // Tasks still queued run while the backend and clock are installed.
        backend->RunPending();
        ui::SetTimerScheduler(nullptr);
        ui::SetBackend(nullptr);
    }

    std::shared_ptr<ui::HeadlessBackend> backend;
    std::shared_ptr<ui::FakeTimerScheduler> clock;
};

}  // namespace taliq::test
