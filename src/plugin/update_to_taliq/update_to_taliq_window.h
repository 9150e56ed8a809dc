#pragma once

// The administrator stops the synchronisation for good: a confirmation, then
// the main window's stop-sync handler. One at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "plugin/ui/window.h"

namespace taliq::ui {

// Records a simple statistics event (code, value); the wizard's statistics
// manager in the program.
using StatisticRecorder = std::function<void(std::int32_t code, double value)>;

class UpdateToTaliqWindow : public Window {
public:
    static constexpr const char* kClassName = "CUpdateToTaliqWindow";
    static constexpr const char* kLayout = "skin/update_to_taliq/update_to_taliq_wnd.xml";
    static constexpr const char* kTitle = "终止同步";

    static std::shared_ptr<UpdateToTaliqWindow> Show(std::function<void(bool)> on_confirmed,
                                                     StatisticRecorder statistics);
    static std::shared_ptr<UpdateToTaliqWindow> Current();

    UpdateToTaliqWindow(std::function<void(bool)> on_confirmed, StatisticRecorder statistics);

protected:
    void OnNotify(const Notification& notification) override;
    void OnFinalMessage() override;

private:
    void OnUpdateClicked();

    std::function<void(bool)> on_confirmed_;
    StatisticRecorder statistics_;
};

}  // namespace taliq::ui
