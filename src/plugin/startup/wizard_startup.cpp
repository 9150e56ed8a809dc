/*
 * Carries the wizard from process start to exit on one thread. RunWizard checks for root and for
 * another instance, then brings up the window kit, the log, the threads and the browser in that
 * order, because each refusal is shown with what is already up. It then runs the GTK loop until
 * the main window is gone and takes things down so that windows go before the engine and the
 * engine before the threads. The helpers report refusals, route posted work into the loop and wire
 * the statistics into the main window's services.
 */
#include "plugin/startup/wizard_startup.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/system/crash_dumper.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread_manager.h"
#include "platform/message_loop/message_loop.h"
#include "platform/registry/registry.h"
#include "service/statistic/statistic_manager.h"
#include "plugin/about/about_window.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/browser/browser_settings.h"
#include "plugin/browser/browser_setup.h"
#include "plugin/check_update/check_update_window.h"
#include "plugin/invite/invite_to_taliq_window.h"
#include "plugin/kelto_server/enterprise_info.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/main_window/browser_registration_view.h"
#include "plugin/message_box/message_box_window.h"
#include "plugin/side_window/side_browser_area.h"
#include "plugin/startup/single_instance.h"
#include "plugin/tray/tray_icon_manager.h"
#include "plugin/ui/gtk_backend.h"
#include "plugin/update_to_taliq/update_to_taliq_window.h"

namespace taliq::ui {
namespace {

constexpr const char* kChannel = "AuthorTaliq";

// Nothing when the log is up.
std::optional<base::ThreadRefusal> InitLogging() {
    const auto folder = base::GetRootDir() / "Logs" / "Plugin";
    std::error_code ignored;
    // A folder that cannot be made is not reported here; the result of InitializeLogging decides
    // whether the start goes on.
    std::filesystem::create_directories(folder, ignored);
    return base::InitializeLogging(folder, "", true);
}

// The refusal said on standard error, in the log when it is up, and in the
// error box; the status to end with.
int RefuseStart(const base::ThreadRefusal& refusal, bool log_up) {
    const std::string why =
        "the system refused " + refusal.thread + " a resource: " + refusal.reason;
    std::fprintf(stderr, "KeltoTaliqPlugin: cannot start: %s.\n", why.c_str());
    std::fflush(stderr);
    if (log_up) {
        base::LogRecord(kChannel) << "[Startup] Cannot start: " << why << ".";
    }
    // Needs a backend set beforehand, so callers come here only after SetBackend.
    MessageBoxWindow::Show(nullptr, "提示", std::string(kStartRefusedText) + "\n(" + refusal.thread +
                               ": " + refusal.reason + ")",
                           "确定", "", MessageBoxWindow::kIconError, MessageBoxWindow::kFocusOk);
    return kStartRefusedStatus;
}

// Posts of the UIThread run inside the GTK loop.
void RouteUiThreadPostsToMainLoop() {
    // The handler holds the loop weakly: it is stored in the loop itself, and a strong pointer
    // would keep the loop alive for as long as the handler stays set.
    auto loop = platform::MessageLoop::Current();
    std::weak_ptr<platform::MessageLoop> weak = loop;
    loop->SetWakeHandler([weak] {
        // GLib carries only a raw pointer, so the weak pointer travels in a heap copy. The destroy
        // function frees it when the source goes, whether or not the callback ever ran.
        auto* holder = new std::weak_ptr<platform::MessageLoop>(weak);
        // Default priority puts posted work ahead of GTK's redraws, which run at idle priority, so
        // a busy display cannot hold it back. Each wake adds a source that runs once and removes
        // itself.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto target = static_cast<std::weak_ptr<platform::MessageLoop>*>(data)->lock()) {
                    target->RunPending();
                }
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<std::weak_ptr<platform::MessageLoop>*>(data); });
    });
}

// Every window goes before the engines and threads they use.
void CloseEveryWindow(const std::shared_ptr<Window>& main_window) {
    // The array's own references keep each window alive through its Close, even if that call
    // clears the slot it came from. Slots of windows that were never opened may be null, and the
    // main window comes last.
    std::shared_ptr<Window> windows[] = {CurrentBarCodeWindow(), InviteToTaliqWindow::Current(),
                                         AboutWindow::Current(), CheckUpdateWindow::Current(),
                                         UpdateToTaliqWindow::Current(), main_window};
    for (auto& window : windows) {
        // Asked again for each window, since closing one may have ended another.
        if (window && window->exists()) {
            window->Close();
        }
    }
    TrayIconManager::Reset();
}

}  // namespace

bool WriteInstallInfo(const std::string& version, const std::filesystem::path& root) {
    std::error_code error;
    const auto stored = platform::RegistryReadString(kWizardRegistryKey, "Version", error);
    // A failed read, an absent value and an empty one all count as a different version and lead to
    // a write.
    if (stored && !stored->empty() && *stored == version) {
        return true;
    }
    std::string folder = root.string();
    // Drops trailing slashes but keeps a lone one: "/a/b//" becomes "/a/b", and "/" stays "/"
    // because of the size check.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return platform::RegistryWriteString(kWizardRegistryKey, "Version", version, error) &&
           platform::RegistryWriteString(kWizardRegistryKey, "Executable", folder, error);
}

// The wizard's usage statistics, recorded and uploaded on the logic thread;
// the window lets them go when it closes, before the threads stop.
AuthorizationWindowServices MakeWindowServices() {
    auto statistics = std::make_shared<logic::StatisticManager>("Plugin", nullptr);
    // Needs the logic thread, so this runs only after StartWizardThreads. The task's own reference
    // keeps the object alive until it has run.
    base::ThreadManager::Instance()->logic_thread->Post([statistics] {
        statistics->SetAppVersion(base::GetModuleVersion());
        statistics->SetChannelId(base::ReadChannel());
    });
    statistics->Start();
    // The services share one slot rather than a pointer each. Emptying it in stop_statistics
    // therefore stops them all; with separate copies, a reset of one would leave the object held
    // by the others.
    auto holder = std::make_shared<std::shared_ptr<logic::StatisticManager>>(statistics);
    AuthorizationWindowServices services;
    services.statistic = [holder](std::int32_t code, double value) {
        // The slot may already be empty, and calls made after stop_statistics are dropped.
        if (*holder) (*holder)->AddSimpleItem(code, value);
    };
    services.complex_statistic = [holder](std::int32_t type, std::vector<std::string> texts) {
        if (*holder) (*holder)->AddComplexItem(type, std::move(texts));
    };
    services.statistic_vid = [holder](std::uint64_t vid) {
        // Copies the pointer out of the slot, so a task still queued when the statistics are
        // stopped has a live object to work on.
        if (auto statistics = *holder) {
            base::ThreadManager::Instance()->logic_thread->Post([statistics, vid] { statistics->SetVid(vid); });
        }
    };
    services.stop_statistics = [holder] { holder->reset(); };
    services.enterprise_name = GetEnterpriseName;
    services.enterprise_number = GetEnterpriseNumber;
    return services;
}

int RefuseWithoutRoot() {
    // Written before the display is tried, so the reason is seen even where no box can be shown;
    // the status is 1 either way.
    std::fprintf(stderr, "KeltoTaliqPlugin: %s\n", kNeedsRootLine);
    std::string display_error;
    auto backend = MakeGtkBackend(display_error);
    if (!backend) {
        return 1;
    }
    SetBackend(backend);
    SetResourceDir(base::GetModuleDir() / "res");
    MessageBoxWindow::Show(nullptr, "提示", kNeedsRootText, "确定", "", MessageBoxWindow::kIconError,
                           MessageBoxWindow::kFocusOk);
    SetBackend(nullptr);
    return 1;
}

// Passes log_up as true, so the log must be running as well as the backend set before this is
// called.
std::optional<int> StartWizardThreads() {
    if (const auto refused = base::ThreadManager::Instance()->TryStart()) {
        return RefuseStart(*refused, true);
    }
    return std::nullopt;
}

// Ends with 1 without root, 0 when another instance holds the lock, 2 without a display and
// kStartRefusedStatus (5) when the log or a thread is refused.
int RunWizard() {
    // It installs and controls the service and reads the KELTO server's and
    // the machine's records, all root's: without root it would only see
    // folders it cannot read and take them for a missing KELTO server.
    if (::geteuid() != 0) {
        return RefuseWithoutRoot();
    }
    // Declared before the windows and services, so it is destroyed after them: the lock is held
    // until the shut-down below is over.
    SingleInstance instance(SingleInstanceFolder());
    const auto outcome = instance.Acquire();
    // One wizard: a first instance that holds the lock but did not answer
    // in time is still the one.
    if (outcome == SingleInstance::Outcome::kActivatedOther ||
        outcome == SingleInstance::Outcome::kOtherUnreachable) {
        return 0;
    }
    std::string display_error;
    // The backend comes before the log because a refused log is reported in a message box.
    auto backend = MakeGtkBackend(display_error);
    if (!backend) {
        std::fprintf(stderr, "KeltoTaliqPlugin: no graphical display (%s); run the set-up wizard in a desktop session.\n",
                     display_error.c_str());
        return 2;
    }
    SetBackend(backend);
    SetResourceDir(base::GetModuleDir() / "res");

    if (const auto refused = InitLogging()) {
        const int status = RefuseStart(*refused, false);
        SetBackend(nullptr);
        return status;
    }
    // The browser's settings (the administration site, a CA to trust) are
    // read before the engine starts.
    base::LoadStaticConfig(base::GetConfigDir() / base::kStaticConfigFileName);
    // Only kUnavailable is left here. The wizard goes on without the single-instance guard, and
    // the error is written now because the log was not up when Acquire failed.
    if (outcome != SingleInstance::Outcome::kFirst) {
        base::LogRecord(kChannel) << "[Startup] Single instance not available. Error: " << instance.error() << ".";
    }
    base::StartCrashDumper();

    if (const auto status = StartWizardThreads()) {
        base::ShutdownLogging();
        SetBackend(nullptr);
        return *status;
    }
    RouteUiThreadPostsToMainLoop();

    if (!WriteInstallInfo(base::GetModuleVersion(), base::GetRootDir())) {
        base::LogRecord(kChannel) << "[Startup] Write register table failed.";
    }
    base::LogRecord(kChannel) << "End write register table";

    // The engine needs GTK; without a usable browser the page is a placeholder.
    auto browser_setup = browser::BrowserSetup::Instance();
    browser_setup->InitializeBrowserComponent();
    auto services = MakeWindowServices();
    const std::string administration_origin = browser::GetAdministrationOrigin();
    if (browser_setup->usable()) {
        BrowserRegistrationViewOptions view;
        // Gives a function, not the engine's pointer, so the engine is asked for at each use
        // instead of being held past Shutdown.
        view.engine = [browser_setup] { return browser_setup->engine(); };
        view.client.administration_origin = administration_origin;
        view.client.other_origins = {browser::TestAdministrationOrigin(administration_origin)};
        view.client.database.location = {base::GetInstallDir(), {}};
        services.registration_view = MakeBrowserRegistrationViewFactory(std::move(view));
        SetSideBrowserHost(SideBrowserHost{[browser_setup] { return browser_setup->engine(); },
                                           administration_origin, {}});
    } else {
        // The side windows' host stays unset on this path, so their pages find no engine either.
        services.registration_view = MakePlaceholderRegistrationView;
    }
    // The registration page is where the browser may go.
    AuthorizationWindowOptions window_options;
    // With an empty origin both addresses would become a bare "/", so the options keep their
    // defaults.
    if (!administration_origin.empty()) {
        window_options.admin_site = administration_origin + "/";
        window_options.admin_site_test = browser::TestAdministrationOrigin(administration_origin) + "/";
    }
    auto main_window = std::make_shared<CAuthorizationWindow>(std::move(services), window_options);
    int code = 0;
    if (main_window->Create(nullptr)) {
        main_window->Center();
        main_window->Show(true);
        base::LogRecord(kChannel) << "End show main window";
        std::weak_ptr<Window> weak = main_window;
        // Added once the window is shown; requests queued since Acquire are read when the loop
        // starts. The weak pointer keeps the callback from prolonging the window's life.
        instance.Listen([weak] {
            if (auto window = weak.lock(); window && window->exists()) {
                if (window->minimized()) window->Restore();
                window->Show(true);
                window->BringToTop();
                base::LogRecord(kChannel) << "[Startup] Activated by another instance.";
            }
        });
        // A stop request ends the program as closing the main window does.
        const auto on_stop = +[](gpointer data) -> gboolean {
            static_cast<Window*>(data)->PostMessage(kWmClose);
            // The source stays, so a repeated signal is handled too and the g_source_remove calls
            // after the loop still find a valid id.
            return G_SOURCE_CONTINUE;
        };
        // GLib calls on_stop from the main loop, not inside the signal handler, so posting a
        // message there is allowed. main_window outlives both sources.
        const guint term = g_unix_signal_add(SIGTERM, on_stop, main_window.get());
        const guint interrupt = g_unix_signal_add(SIGINT, on_stop, main_window.get());
        CurrentBackend().RunUntil([main_window] { return !main_window->exists(); });
        g_source_remove(term);
        g_source_remove(interrupt);
    } else {
        base::LogRecord(kChannel) << "[Startup] The main window could not be created.";
    }

    // Also reached when the main window could not be created; the helper skips windows that do not
    // exist.
    CloseEveryWindow(main_window);
    // Cleared before the engine shuts down, so a later Start of a side page finds no engine
    // function.
    SetSideBrowserHost({});
    browser_setup->Shutdown();
    // Removed before the threads stop, so later posts add no more sources to a loop that no longer
    // runs.
    platform::MessageLoop::Current()->SetWakeHandler(nullptr);
    base::ThreadManager::Instance()->Stop();
    base::LogRecord(kChannel) << "[Startup] Exit.";
    // The log closes after the threads have stopped, so their last lines can still be written.
    base::ShutdownLogging();
    SetBackend(nullptr);
    return code;
}

}  // namespace taliq::ui
