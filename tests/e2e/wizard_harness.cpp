#include "e2e/wizard_harness.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/protocol/cgi/pb/organization.pb.h"
#include "peers/taliq/authorization_page.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"
#include "plugin/config/config_manager.h"
#include "plugin/main_window/authorization_window.h"
#include "plugin/service/plugin_service.h"
#include "plugin/support/virtual_display.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = ui::CAuthorizationWindow::kTitle;

struct FoundWindow {
    Window id = 0;
    GdkRectangle area{};
};

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The mapped top-level window titled `title`, with its screen rectangle.
std::optional<FoundWindow> FindWindow(const std::string& title) {
    Display* x = XDisplay();
    XSync(x, False);
    const Atom name_atom = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<FoundWindow> found;
    for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(x, children[i], name_atom, 0, 256, False, utf8, &type, &format, &items, &after,
                               &value) == Success &&
            value != nullptr) {
            if (std::string(reinterpret_cast<char*>(value), items) == title) {
                found = FoundWindow{children[i], {attributes.x, attributes.y, attributes.width, attributes.height}};
            }
            XFree(value);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

GdkPixbuf* Grab(const GdkRectangle& area) {
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
}

bool SamePixels(GdkPixbuf* a, GdkPixbuf* b) {
    if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) ||
        gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
        gdk_pixbuf_get_rowstride(a) != gdk_pixbuf_get_rowstride(b)) {
        return false;
    }
    gsize size_a = 0, size_b = 0;
    const guint8* pixels_a = gdk_pixbuf_read_pixels(a);
    const guint8* pixels_b = gdk_pixbuf_read_pixels(b);
    size_a = gdk_pixbuf_get_byte_length(a);
    size_b = gdk_pixbuf_get_byte_length(b);
    return size_a == size_b && std::equal(pixels_a, pixels_a + size_a, pixels_b);
}

}  // namespace

// How the Taliq peer reports the import of the organisation it holds:
// nothing known until it holds the users, then one more user each step; the
// last one waits until the tour lets the import finish, so the syncing page
// stays while its picture is taken.
struct WizardHarness::ImportProgress {
    std::mutex mutex;
    std::uint32_t total = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds step{1000};
    bool may_finish = false;

    organization::tq_CheckSyncResultListRsp Answer() {
        std::lock_guard lock(mutex);
        organization::tq_CheckSyncResultListRsp data;
        data.set_total_sum(total);
        if (total > 0) {
            const std::int64_t most = may_finish ? total : total - 1;
            const auto steps = (std::chrono::steady_clock::now() - since) / step;
            data.set_has_do_sum(static_cast<std::uint32_t>(std::min<std::int64_t>(most, steps)));
        }
        return data;
    }
};

WizardHarness::WizardHarness(BridgeHarness& bridge, WizardOptions options)
    : bridge_(bridge), options_(std::move(options)), log_folder_(bridge.root() / "Logs" / "Plugin") {
    // Always a private X server: the wizard never appears on a desktop the
    // run happens to have.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (const std::string why = test::EnsureDisplay(); !why.empty()) {
        throw std::runtime_error(why);
    }
    fs::create_directories(options_.screenshots);

    // The enterprise as the KELTO server describes it.
    bridge_.kelto().SetEnterprise(kEnterpriseName, kEnterpriseNumber);
    // The registration page: the administration site is the Taliq peer, its
    // CA the one the run made.
    auto& router = bridge_.taliq().peer().router();
    // The wizard's address ends in its client key, percent-encoded.
    const std::string key = bridge_.taliq().cgi().account().client_key;
    for (const std::string& tail : {ui::CAuthorizationWindow::PercentEncode(key), key}) {
        peer::AddAuthorizationPage(router, peer::kAuthorizationPagePath + tail);
    }
    bridge_.AppendStaticConfig("AdministrationOrigin https://127.0.0.1:" +
                               std::to_string(bridge_.taliq().peer().https_port()) + "\n" + "BrowserCaFile " +
                               (bridge_.root() / "bin" / "cacert.pem").string() + "\n");

    // The organisation's import on the Taliq side, as the wizard follows it.
    auto progress = std::make_shared<ImportProgress>();
    progress->step = options_.import_step;
    import_ = progress;
    bridge_.taliq().cgi().SetServedHandler("tq_check_sync_result", [progress](const peer::CgiRecord&) {
        return peer::CgiAnswer::Data(progress->Answer());
    });
    // The import starts from the users file the peer holds: one an earlier
    // run of the service left there (the service the wizard starts then
    // finds nothing new to upload, as in the demonstration after its bridge
    // part) starts it now; otherwise it starts as the peer takes the
    // service's users file, before the service hears that it arrived, so
    // the wizard, told by the service, never asks before the peer knows.
    bridge_.taliq().cgi().SetUploadObserver([progress](const peer::UploadedFile& file) {
        if (file.type != 2 || file.rows.size() < 2) {
            return;
        }
        std::lock_guard lock(progress->mutex);
        if (progress->total == 0) {
            progress->total = static_cast<std::uint32_t>(file.rows.size() - 1);
            progress->since = std::chrono::steady_clock::now();
        }
    });
    // The KELTO server as the wizard looks for it: its user-management tool
    // and its two server processes.
    const fs::path kelto = bridge_.installation().root();
    fs::create_directories(kelto / "bin");
    test::WriteFile(kelto / "bin" / "RosterDesk.exe", "");
    StartKeltoServer();
}

WizardHarness::~WizardHarness() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ExitStatusOf(pid_);
    }
    // Whatever state the service is in: one still starting when a test failed
    // would otherwise live on under its runner, which takes SIGTERM in any
    // state of the service.
    if (platform::IsRecordsServiceHeld(kPluginServiceName)) {
        platform::MakeRecordsServiceManager()->Stop(kPluginServiceName);
        test::WaitUntil([] { return !platform::IsRecordsServiceHeld(kPluginServiceName); });
    }
    StopKeltoServer();
}

void WizardHarness::Start() {
    // GTK's libraries are built without frame pointers: a sanitizer build of
    // the wizard needs the slow unwinder to tell their caches from leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = asan ? asan : "";
    if (asan_options.find("fast_unwind_on_malloc") == std::string::npos) {
        ::setenv("ASAN_OPTIONS", (asan_options + ":fast_unwind_on_malloc=0").c_str(), 1);
    }
    pid_ = SpawnProgram({options_.program.string()}, bridge_.root().parent_path() / "wizard.out");
}

int WizardHarness::CloseMainWindow(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto window = FindWindow(kWindowTitle);
    if (!window) {
        return -1;
    }
    // What a window manager sends when the user closes the window.
    Display* x = XDisplay();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window->id;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window->id, False, NoEventMask, &event);
    XFlush(x);
    int status = 0;
    const bool ended = test::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int WizardHarness::Stop() { return TerminateProgram(pid_); }

std::vector<std::string> WizardHarness::LogTexts() const { return LogTextsIn(log_folder_); }

void WizardHarness::MarkLog() { marked_ = LogTexts(); }

bool WizardHarness::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return WaitForLog([&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
}

bool WizardHarness::WaitForLog(const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds limit) {
    // The log's files grow side by side: a line is new when there are more
    // lines like it than at the mark.
    auto count = [&](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), match);
    };
    const auto before = count(marked_);
    return test::WaitUntil(
        [&] {
            if (count(LogTexts()) > before) {
                return true;
            }
            // Each look reads every log file: the wizard on a loaded machine
            // needs that CPU more than this wait needs its answer.
            std::this_thread::sleep_for(20ms);
            return false;
        },
        limit);
}

int WizardHarness::AppStatus() const {
    const auto lines = LogTexts();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("m_app_status ", 0) == 0) {
            return std::atoi(it->c_str() + 13);
        }
    }
    return -1;
}

fs::path WizardHarness::Screenshot(const std::string& name) {
    std::optional<GdkRectangle> area;
    test::WaitUntil(
        [&] {
            const auto window = FindWindow(kWindowTitle);
            if (window) area = window->area;
            return area.has_value();
        },
        10s);
    if (!area) {
        return {};
    }
    // The other program paints when it likes: the picture is taken once two
    // grabs a moment apart agree (an animation never does; then the last).
    GdkPixbuf* shot = Grab(*area);
    for (int i = 0; shot != nullptr && i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        GdkPixbuf* next = Grab(*area);
        if (next == nullptr) break;
        const bool same = SamePixels(shot, next);
        g_object_unref(shot);
        shot = next;
        if (same) break;
    }
    if (shot == nullptr) {
        return {};
    }
    const fs::path file = options_.screenshots / (name + ".png");
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved ? file : fs::path();
}

void WizardHarness::FinishImport() {
    std::lock_guard lock(import_->mutex);
    import_->may_finish = true;
}

void WizardHarness::StartKeltoServer() {
    if (!kelto_server_.empty()) {
        return;
    }
    const fs::path server = bridge_.installation().root() / "Server";
    for (const char* name : {"rivgate.exe", "tolvane.exe"}) {
        kelto_server_.push_back(bridge_.installation().StartProcess(server / name));
    }
}

void WizardHarness::StopKeltoServer() {
    for (const pid_t pid : kelto_server_) {
        ::kill(pid, SIGTERM);
        bridge_.installation().WaitForExit(pid, 5s);
    }
    kelto_server_.clear();
}

bool WizardHarness::ServiceRunning() {
    return platform::MakeRecordsServiceManager()->IsRunning(kPluginServiceName);
}

bool WizardHarness::StopService(std::chrono::milliseconds limit) {
    auto manager = platform::MakeRecordsServiceManager();
    manager->Stop(kPluginServiceName);
    // Stopped once the service itself says so on its way out.
    return test::WaitUntil(
        [&] {
            std::error_code error;
            const auto status = platform::ReadServiceStatus(kPluginServiceName, error);
            return !manager->IsRunning(kPluginServiceName) && status &&
                   status->state == platform::ServiceRunState::kStopped;
        },
        limit);
}

void RunWizardTour(BridgeHarness& bridge, WizardHarness& wizard, WizardTour tour,
                   const std::function<void(bool ok, const std::string& what)>& tell) {
    // A step that failed names the first state it was still waiting for.
    std::string waiting;
    auto report = [&](bool ok, const std::string& what) {
        tell(ok, ok || waiting.empty() ? what : what + " [still waiting for " + waiting + "]");
        waiting.clear();
    };
    auto awaited = [&](bool reached, const std::string& state) {
        if (!reached && waiting.empty()) {
            waiting = state;
        }
        return reached;
    };
    auto log_line = [&](const std::string& text) {
        return awaited(wizard.WaitForLog(text), "the wizard's log line \"" + text + "\"");
    };
    auto shot = [&](const std::string& name) {
        const fs::path file = wizard.Screenshot(name);
        std::error_code error;
        return !file.empty() && fs::file_size(file, error) > 1000 ? " (" + file.filename().string() + ")"
                                                                  : std::string(" (no picture)");
    };
    auto stops_with_zero = [&] {
        const int status = wizard.Stop();
        report(status == 0, "wizard: SIGTERM closes the main window; the program ends, exit status " +
                                std::to_string(status));
    };

    if (tour.registration_page) {
        wizard.MarkLog();
        wizard.Start();
        const bool loaded = log_line("[DoBrowserLoadEndTask] Create Crop Browser Load End") &&
                            wizard.AppStatus() == ui::CAuthorizationWindow::kRegistration;
        const std::string picture = loaded ? shot("wizard_registration") : std::string();
        report(loaded && picture.find(".png") != std::string::npos,
               "wizard: registration page, the Taliq peer's page in the embedded browser" + picture);
        // The page's address names the enterprise the KELTO server describes.
        std::string query;
        auto& router = bridge.taliq().peer().router();
        const std::string key = bridge.taliq().cgi().account().client_key;
        for (const std::string& tail : {ui::CAuthorizationWindow::PercentEncode(key), key}) {
            for (const auto& request : router.RequestsFor(peer::kAuthorizationPagePath + tail)) {
                query = request.query;
            }
        }
        const std::string corp =
            peer::DecodeUnreserved("corp_name=" + ui::CAuthorizationWindow::PercentEncode(kEnterpriseName) +
                                   "&corp_tel=" + ui::CAuthorizationWindow::PercentEncode(kEnterpriseNumber));
        report(query.find(corp) != std::string::npos,
               "wizard: the registration address carries the enterprise's name and number (" +
                   query.substr(query.find("corp_name=") == std::string::npos ? query.size()
                                                                               : query.find("corp_name=")) +
                   ")");
        stops_with_zero();
    }

    // As a finished registration leaves the wizard: bound, no login yet; the
    // installer has registered the service with the service manager. Nobody
    // has activated Taliq yet, so the wizard stays on the sync-finished page.
    bridge.taliq().cgi().SetActivatedUsers({});
    {
        ConfigManager config(bridge.root() / "config");
        config.SetCropBound();
        config.SetLoginCredentials(0, "", "");
        config.SetUploadUsersTotal(0);
        config.SetUploadUsersProcessedCount(0);
        config.SetUploadUsersProcessedFailedCount(0);
    }
    bridge.RegisterAsService();
    const std::size_t logins_before = bridge.taliq().cgi().RecordsFor("tq_login").size();
    wizard.MarkLog();
    wizard.Start();
    const bool logged_in = log_line("[LoginSession] Begin logining") && log_line("***[OnLoginFinish]***") &&
                           bridge.taliq().cgi().RecordsFor("tq_login").size() > logins_before;
    report(logged_in, "wizard: bound to the Taliq peer; logged in");

    std::error_code error;
    // The service starts in a session of its own, which a busy machine may
    // leave without CPU for a long while: its own state says when it runs.
    const bool started = log_line("StartPluginService OK") &&
                         awaited(test::WaitUntil([] { return WizardHarness::ServiceRunning(); }),
                                 "the service running");
    const auto status = platform::ReadServiceStatus(kPluginServiceName, error);
    report(started && status, "wizard: started KeltoTaliqService through the service manager (pid " +
                                  std::to_string(status ? status->pid : 0) + ", under its runner)");

    // The service tells the wizard its organisation is uploaded (message 1);
    // the wizard then follows the import on the Taliq side.
    const bool syncing = log_line("ProcessListener return error_code: 0") &&
                         awaited(wizard.WaitForLog([](const std::string& line) {
                             return line.rfind("[OnQuerySyncResultProgress]", 0) == 0 &&
                                    line.find("m_virtual_total " + std::to_string(kAccounts.size())) !=
                                        std::string::npos;
                         }),
                                 "the wizard's sync progress of every account") &&
                         wizard.AppStatus() == ui::CAuthorizationWindow::kSyncing;
    const std::string syncing_picture = syncing ? shot("wizard_syncing") : std::string();
    report(syncing && wizard.AppStatus() == ui::CAuthorizationWindow::kSyncing &&
               syncing_picture.find(".png") != std::string::npos,
           "wizard: the service reports its organisation sync done; syncing page while Taliq imports it" +
               syncing_picture);

    // Marked before the import may finish: the wizard logs the sync-finished
    // page once, at its next query, which may come before this thread runs
    // again.
    wizard.MarkLog();
    wizard.FinishImport();
    const bool finished = log_line("m_app_status 3") &&
                          wizard.AppStatus() == ui::CAuthorizationWindow::kSyncFinished;
    // The connected animation runs once; then the status says connected.
    wizard.WaitForLog("[ShowConnectStatusDescriptionBlock]  Connect Status 1 error_type 0", std::chrono::seconds(5));
    const std::string finished_picture = finished ? shot("wizard_finished") : std::string();
    report(finished && finished_picture.find(".png") != std::string::npos,
           "wizard: the Taliq side imported it; sync-finished page" + finished_picture);

    if (tour.error_page) {
        wizard.MarkLog();
        wizard.StopKeltoServer();
        const bool error_shown = log_line("[ShowConnectErrorPage] error_type 9");
        const std::string error_picture = error_shown ? shot("wizard_error") : std::string();
        report(error_shown && error_picture.find(".png") != std::string::npos,
               "wizard: KELTO server stopped; error page" + error_picture);
        wizard.MarkLog();
        wizard.StartKeltoServer();
        report(log_line("[ShowMainPage]"),
               "wizard: KELTO server back; the main page again");
    }

    const int status_after_close = wizard.CloseMainWindow();
    report(status_after_close == 0, "wizard: its main window closed as a window manager does; the program ends, "
                                    "exit status " + std::to_string(status_after_close));
    const bool still_running = WizardHarness::ServiceRunning();
    report(still_running && awaited(WizardHarness::StopService(), "the service stopped"),
           "KeltoTaliqService kept running after the wizard; stopped through the service manager");
}

}  // namespace taliq::e2e
