#pragma once

// The wizard installed beside a staged service as the installation ships it
// (for the tests of e2e_wizard_tests, whose build names the programs).

#include <filesystem>

namespace taliq::e2e {

// Into `bin`, beside KeltoTaliqService: the service runner, the wizard with
// its pictures and its browser's extension, and the uninstaller.
inline void InstallWizardBeside(const std::filesystem::path& bin) {
    namespace fs = std::filesystem;
    fs::copy_file(KELTO_TALIQ_SERVICE_RUNNER, bin / "KeltoTaliqServiceRunner");
    fs::copy_file(KELTO_TALIQ_PLUGIN_PROGRAM, bin / "KeltoTaliqPlugin");
    fs::copy_file(KELTO_TALIQ_UNINSTALL, bin / "Uninstall");
    fs::copy(TALIQ_RES_DIR, bin / "res", fs::copy_options::recursive);
    fs::create_directories(bin / "web-extensions");
    fs::copy_file(KELTO_TALIQ_PLUGIN_WEB, bin / "web-extensions" / "KeltoTaliqPluginWeb.so");
}

}  // namespace taliq::e2e
