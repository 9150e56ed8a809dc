#pragma once

// The wizard program's start-up and shut-down.

#include <filesystem>
#include <memory>
#include <string>

#include "plugin/ui/window.h"

namespace taliq::ui {

inline constexpr const char* kWizardRegistryKey = "HKEY_CURRENT_USER\\Software\\Corvane\\KeltoTaliqPlugin";

// What a start without root says: on standard error, and in a message box
// when there is a display. The program then ends with status 1.
inline constexpr const char* kNeedsRootLine =
    "the set-up wizard needs root: start it with sudo or pkexec.";
inline constexpr const char* kNeedsRootText =
    "KELTO插件需要管理员(root)权限才能运行，请使用 sudo 或 pkexec 启动本程序。";
int RefuseWithoutRoot();

// Records the installed version and root folder unless the stored version is
// already `version`. False when the registry could not be written.
bool WriteInstallInfo(const std::string& version, const std::filesystem::path& root);

// The whole program: returns the process's exit code.
int RunWizard();

}  // namespace taliq::ui
