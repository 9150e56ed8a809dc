#pragma once

// The set-up wizard at work beside the bridge, for the demonstration and the
// end-to-end tests: the installed KeltoTaliqPlugin on a private X server
// (Xvfb), its registration page served by the Taliq peer, the KELTO server's
// processes played by stand-ins, and the service started by the wizard itself
// through the service manager (the service records and their runner), against
// the same peers as the BridgeHarness it is given.
//
//   BridgeHarness bridge({.program = ..., .in_place = true});
//   WizardHarness wizard(bridge, {.program = <root>/bin/KeltoTaliqPlugin, ...});
//   RunWizardTour(bridge, wizard, {}, report);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bridge_harness.h"
#include "support/wait.h"

namespace taliq::e2e {

// The enterprise the KELTO peer describes to the wizard.
inline constexpr const char* kEnterpriseName = "柯尔托 测试&企业";
inline constexpr const char* kEnterpriseNumber = "020-8888 6666";

struct WizardOptions {
    // The installed wizard, beside the service, its runner, res/ and
    // web-extensions/.
    std::filesystem::path program;
    // Where the pictures of its pages go.
    std::filesystem::path screenshots;
    // How fast the Taliq peer reports the import of the uploaded users: one
    // more user each step.
    std::chrono::milliseconds import_step{1000};
};

class WizardHarness {
public:
    // Puts the wizard's settings into the bridge's installation and starts a
    // private X server; throws when it cannot.
    WizardHarness(BridgeHarness& bridge, WizardOptions options);
    // Ends the wizard (SIGKILL when still running), the service the wizard
    // started and the stand-ins.
    ~WizardHarness();

    WizardHarness(const WizardHarness&) = delete;
    WizardHarness& operator=(const WizardHarness&) = delete;

    void Start();
    // SIGTERM (which closes the main window), then the exit status (-1:
    // ended by a signal).
    int Stop();
    // Closes the main window as a window manager does when the user closes
    // it (WM_DELETE_WINDOW); the exit status once the program ended (-1: it
    // did not within `limit`, or ended by a signal).
    int CloseMainWindow(std::chrono::milliseconds limit = test::kWaitLimit);
    bool running() const { return pid_ > 0; }

    // The wizard's log lines so far (without time and thread).
    std::vector<std::string> LogTexts() const;
    // Waits until a log line of this run contains `text`.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = test::kWaitLimit);
    bool WaitForLog(const std::function<bool(const std::string&)>& match,
                    std::chrono::milliseconds limit = test::kWaitLimit);
    // Forgets the log lines so far: WaitForLog then looks only at later ones.
    void MarkLog();

    // The wizard's main window as a PNG named `name`.png in the screenshot
    // folder; the file, or empty when the window is not on the screen.
    std::filesystem::path Screenshot(const std::string& name);

    // The Taliq peer's import of the uploaded users holds before the last
    // one until this call.
    void FinishImport();

    // The KELTO server's processes (by name, as the wizard watches them).
    void StopKeltoServer();
    void StartKeltoServer();

    // The wizard's page state as it last logged it ("m_app_status N"); -1
    // before any.
    int AppStatus() const;
    // The service manager's view of the bridge service.
    static bool ServiceRunning();
    // Asks the service manager to stop the service; true once it stopped.
    static bool StopService(std::chrono::milliseconds limit = test::kWaitLimit);

private:
    struct ImportProgress;

    BridgeHarness& bridge_;
    WizardOptions options_;
    std::filesystem::path log_folder_;
    std::vector<std::string> marked_;
    pid_t pid_ = -1;
    std::vector<pid_t> kelto_server_;
    std::shared_ptr<ImportProgress> import_;
};

// The tour of the wizard's pages, each step reported as it ends: the
// registration page in the embedded browser (optional), the window closed;
// then bound to the Taliq peer as a finished registration leaves it: login,
// the service started by the wizard, the syncing and sync-finished pages, the
// error page while the KELTO server is down (optional) and back, the window
// closed as a window manager closes it, and the service stopped through the
// service manager.
struct WizardTour {
    bool registration_page = true;
    bool error_page = true;
};
void RunWizardTour(BridgeHarness& bridge, WizardHarness& wizard, WizardTour tour,
                   const std::function<void(bool ok, const std::string& what)>& report);

}  // namespace taliq::e2e
