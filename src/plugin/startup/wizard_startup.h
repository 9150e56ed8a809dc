#pragma once

// The wizard program's start-up and shut-down.

#include <filesystem>
#include <memory>
#include <optional>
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

// A start the system refused a thread the wizard needs (its log's, the thread
// manager's) says which and why on standard error ("KeltoTaliqPlugin: cannot
// start: the system refused <thread> a resource: <why>."), in its log once
// that is up, and in an error box, and the program ends with this status, as
// the service's failed start does.
inline constexpr int kStartRefusedStatus = 5;
inline constexpr const char* kStartRefusedText =
    "系统拒绝了KELTO插件运行所需的资源，插件无法启动。请关闭一些程序后重试。";
// Starts the thread manager's threads on the calling thread (the UIThread
// then). When the system refuses one, none is left running, the refusal is
// said as above and the status to end with comes back. Needs the window kit's
// backend for the box.
std::optional<int> StartWizardThreads();

// Records the installed version and root folder unless the stored version is
// already `version`. False when the registry could not be written.
bool WriteInstallInfo(const std::string& version, const std::filesystem::path& root);

// The whole program: returns the process's exit code.
int RunWizard();

}  // namespace taliq::ui
