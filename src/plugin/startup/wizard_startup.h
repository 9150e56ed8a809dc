#pragma once

// The wizard program's start-up and shut-down.

#include <filesystem>
#include <memory>
#include <string>

#include "plugin/ui/window.h"

namespace taliq::ui {

inline constexpr const char* kWizardRegistryKey = "HKEY_CURRENT_USER\\Software\\Corvane\\KeltoTaliqPlugin";

// Records the installed version and root folder unless the stored version is
// already `version`. False when the registry could not be written.
bool WriteInstallInfo(const std::string& version, const std::filesystem::path& root);

// Stands where the authorization window will be: the wizard's main window,
// whose close ends the program and whose hide leaves it in the tray.
class MainWindowPlaceholder : public Window {
public:
    static constexpr const char* kTitle = "KELTO插件";
    MainWindowPlaceholder();

protected:
    void OnNotify(const Notification& notification) override;
};

// The whole program: returns the process's exit code.
int RunWizard();

}  // namespace taliq::ui
