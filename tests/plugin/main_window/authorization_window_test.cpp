/*
 * Exercises the authorization window through registration, login, sync, errors, menus and
 * uninstalling, on a headless UI with a fake clock. SetUp prepares folder, config, peer account
 * and channel; a test then adjusts config, peer scripts or options and calls MakeWindow. Window
 * timers move by clock_->Advance, while network answers, the stub service and posted tasks take
 * real time and are awaited with Pump. Results are read from controls, config, the peer's request
 * records, statistic codes and channel messages. Table tests run TearDown and SetUp again for each
 * row, so the fixture has to be restartable within one test.
 */
#include "plugin/main_window/authorization_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/thread/asio_thread.h"
#include "common/protocol/base64.h"
#include "common/protocol/cgi/pb/check_update.pb.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "network/session_fixture.h"
#include "peers/taliq/cgi_service.h"
#include "platform/service_control/service_manager.h"
#include "plugin/bar_code/bar_code_window.h"
#include "plugin/browser/browser_settings.h"
#include "plugin/browser/fake_engine.h"
#include "plugin/config/config_manager.h"
#include "plugin/kelto_server/enterprise_info.h"
#include "peers/kelto/kelto_peer.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "plugin/main_window/browser_registration_view.h"
#include "plugin/service/plugin_service.h"
#include "plugin/tray/tray_icon_manager.h"
#include "plugin/ui/headless_backend.h"
#include "plugin/ui/timer.h"
#include "plugin/update_to_taliq/update_to_taliq_window.h"
#include "platform/message_loop/message_loop.h"
#include "platform/service_control/service_control.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/ui_pump.h"

namespace taliq::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peer::CgiAnswer;
using Window_ = CAuthorizationWindow;

// The failed entries are a list of their own and do not lower `done`: SyncCounts(40, 40, 2) says
// that 40 of 40 are handled, with ids 1 and 2 failed, both with errcode 7.
CgiAnswer SyncCounts(std::uint32_t total, std::uint32_t done, int failed = 0) {
    organization::tq_CheckSyncResultListRsp data;
    data.set_total_sum(total);
    data.set_has_do_sum(done);
    for (int i = 0; i < failed; ++i) {
        auto* item = data.add_fail_list();
        item->set_id(i + 1);
        item->set_errcode(7);
    }
    return CgiAnswer::Data(data);
}

// Three distinct addresses, so that a test can tell which one the window used; the pop-up's link
// is expected to be the /join one.
CgiAnswer InviteUrls() {
    login::tq_GetInviteQrCodeRsp data;
    data.set_qrcode_url("https://taliq.example/qr");
    data.set_invite_url("https://taliq.example/join");
    data.set_qrcode_url1("https://taliq.example/qr1");
    return CgiAnswer::Data(data);
}

// With 1 the window ticks its invite-all box and stores the wish in the config; with 0 the box
// stays unticked.
CgiAnswer InviteFlag(std::uint32_t flag) {
    login::tq_GetInviteFlagRsp data;
    data.set_invite_flag(flag);
    return CgiAnswer::Data(data);
}

CgiAnswer ActivatedCount(std::uint32_t count) {
    login::tq_GetTqLoginNumRsp data;
    data.set_num(count);
    return CgiAnswer::Data(data);
}

// An empty version gives a successful answer with no field set, which is how these tests say that
// there is no update.
CgiAnswer Update(const std::string& version) {
    check_update::tq_CheckUpdateRsp data;
    if (!version.empty()) {
        data.set_url("https://taliq.example/setup.exe");
        data.set_new_version(version);
        data.add_new_features("faster");
    }
    return CgiAnswer::Data(data);
}

// Each tuple is id, program name, level. Being listed is not enough for a conflict: the program
// also has to be in running_ when the window checks.
CgiAnswer Conflicts(std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> items) {
    login::tq_GetConflictExeListRsp data;
    for (auto& [id, exe, level] : items) {
        auto* item = data.add_list();
        item->set_id(id);
        item->set_exe_name(exe);
        item->set_level(level);
    }
    return CgiAnswer::Data(data);
}

// The service's end of the channel, collecting what the window sends.
class ServiceEnd {
public:
    // The thread starts before the source that is given to it. The name has to equal the one
    // MakeWindow gives the window's source, and the `true` here pairs with the `false` there.
    explicit ServiceEnd(const std::string& name) {
        thread_->Start();
        source_ = std::make_shared<base::InterprocessMessageSource>(name, true, thread_);
        source_->AddHandler([this](const base::InterprocessMessage& message) {
            // Messages come in while the test thread calls received(), so the list is guarded.
            std::lock_guard lock(mutex_);
            received_.push_back(message);
        });
    }
    // The source goes first, while its thread still runs; after the join no handler is left that
    // could touch mutex_ or received_ when the members are destroyed.
    ~ServiceEnd() {
        source_.reset();
        thread_->Stop();
        thread_->Join();
    }
    void Send(std::int32_t id, std::int32_t parameter) { source_->Send(id, parameter); }
    // Returns a copy made under the lock, so callers can loop over it while more messages come in.
    // Nothing is taken out: a later call returns the earlier messages again.
    std::vector<base::InterprocessMessage> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::shared_ptr<base::AsioThread> thread_ = std::make_shared<base::AsioThread>("ServiceEnd");
    std::shared_ptr<base::InterprocessMessageSource> source_;
    std::mutex mutex_;
    std::vector<base::InterprocessMessage> received_;
};

// Connectivity as the test says.
class TestNetworkMonitor : public network::NetworkMonitorImpl {
public:
    bool Start() override { return true; }
    // Stays true even after Lose, so the window learns of a loss from the event and not by asking.
    bool IsConnected() override { return true; }
    bool Stop() override { return true; }
    void Lose() { OnConnectivityChanged(network::kDisconnected); }
    void Make() { OnConnectivityChanged(network::kIpv4Internet); }
};

// The window on the headless kit with a fake clock, its cgi session against
// the Taliq peer, the service under the service records backend, a KELTO
// installation folder and settings of its own.
class AuthorizationWindowTest : public test::SessionFixture {
public:
    // Also called from inside table tests, after an explicit TearDown. What it does not reset
    // carries over to the next row, among it options_, session_options_, running_, complex_,
    // view_loads_ and the choice of view.
    void SetUp() override {
        SessionFixture::SetUp();
        backend_ = std::make_shared<HeadlessBackend>();
        clock_ = std::make_shared<FakeTimerScheduler>();
        SetBackend(backend_);
        SetTimerScheduler(clock_);
        SetResourceDir(TALIQ_RES_DIR);
        // Boxes the window opens are confirmed at once.
        backend_->modal_script = [this](Window& box) {
            ++boxes_;
            box.Click("OkBtn");
        };

        // Each case of a table runs in a folder of its own.
        static int round = 0;
        // The counter runs on over the whole process, so the folder here and the channel name
        // further down differ from row to row.
        root_ = dir_ / ("case" + std::to_string(++round));
        kelto_ = root_ / "kelto";
        bin_ = root_ / "bin";
        fs::create_directories(kelto_ / "bin");
        // Stands for an installed KELTO client; a test removes it to get the page for a missing
        // one.
        std::ofstream(kelto_ / "bin" / "RosterDesk.exe") << "x";
        // A version the window accepts, so a login is not held back unless a test rewrites this
        // file.
        std::ofstream(kelto_ / "keltover.sys") << "2015 SP2\n";

        fs::create_directories(bin_);
        // The stub is copied under the service's own name, into the folder that becomes
        // program_dir below.
        fs::copy_file(STUB_SERVICE, bin_ / kPluginServiceName);
        ::setenv("KTQ_STUB_DIR", root_.c_str(), 1);
        std::error_code error;
        // Clears a registration that an earlier row may have left. The error is not looked at,
        // since there may be nothing to remove.
        platform::UninstallService(kPluginServiceName, error);
        PluginServiceOptions service;
        service.program_dir = bin_;
        service.restart_ms = 100;
        service.check_program_safety = false;
        // The backend is told that the caller is an administrator, so the outcome does not depend
        // on the account that runs the tests.
        service.manager = platform::MakeRecordsServiceManager({.is_administrator = [] { return true; },
                                                               .runner = SERVICE_RUNNER});
        SetPluginServiceOptions(service);

        // The peer lives as long as the test object, so the scripts and records of the previous
        // row have to go; otherwise Requests would not start at 0.
        peer_.cgi().ClearScripts();
        peer_.cgi().ClearRecords();
        statistics_.clear();
        boxes_ = 0;
        config_ = std::make_shared<ConfigManager>(root_ / "config");
        // The config just made has a client key of its own, so the peer's account is changed to
        // match before the window talks to it.
        auto account = peer_.cgi().account();
        account.client_key = config_->GetClientKey();
        peer_.cgi().SetAccount(account);
        // The process id keeps test programs that run at the same time off each other's channel.
        channel_name_ = "TW" + std::to_string(::getpid()) + "." + std::to_string(round);
        service_end_ = std::make_unique<ServiceEnd>(channel_name_);
    }

    // Works from the outside in: the window, then the service it watches, then the channel, and
    // last the clock and the backend that the window needs while it closes. Table tests call it
    // before their first row too, when no window has been made yet, hence the null check.
    void TearDown() override {
        if (window_ && window_->exists()) {
            window_->Close();
        }
        window_.reset();
        // The condition is never met, so this runs posted tasks for the whole 50 ms and gives
        // those left over from the closing a chance to finish.
        Pump([] { return false; }, 50ms);
        TrayIconManager::Reset();
        StopPluginService();
        // Until the runner let go: the next case's start is refused before.
        test::PumpUntil([] {
            return !IsPluginServiceRunning() && !platform::IsRecordsServiceHeld(kPluginServiceName);
        });
        // Comes after the wait, because stopping the service and asking about it depend on the
        // options set in SetUp.
        SetPluginServiceOptions({});
        service_end_.reset();
        backend_->RunPending();
        SetTimerScheduler(nullptr);
        SetBackend(nullptr);
        SessionFixture::TearDown();
    }

    // Binds the enterprise with a stored login, as a finished registration
    // and login leave it.
    void StoreLogin() {
        config_->SetCropBound();
        // The peer issues this session key itself, so it accepts the window's queries without a
        // tq_login.
        config_->SetLoginCredentials(peer_.cgi().account().vid, peer_.cgi().IssueSessionKey(),
                                     peer_.cgi().account().refresh_token);
    }

    // Builds the window from the fixture's members as they are now, so changes to config_,
    // options_, session_options_, the name functions or the view have to come before the call. A
    // failed ASSERT in here ends this helper and not the calling test.
    void MakeWindow() {
        network::NetworkSettings settings;
        settings.ca_file = root_ / "cacert.pem";
        // WriteCaBundle writes the file and returns its MD5, so the bundle and the expected value
        // agree.
        settings.expected_ca_md5 = peer_.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer_.ConnectTo();
        session_ = std::make_shared<network::CgiSession>(NetworkThread(), nullptr, settings, session_options_);
        AuthorizationWindowServices services;
        services.config = config_;
        services.cgi_session = session_;
        services.channel =
            std::make_shared<base::InterprocessMessageSource>(channel_name_, false, LogicThread());
        services.network_monitor = monitor_;
        // Keeps the code and drops the value that comes with it; Count works on these codes.
        services.statistic = [this](std::int32_t code, double) { statistics_.push_back(code); };
        // Looks the name up at call time, so a test starts or ends a program by editing running_
        // while the window is open.
        services.is_process_running = [this](const std::string& name) { return running_.count(name) != 0; };
        services.enterprise_name = enterprise_name_;
        services.enterprise_number = enterprise_number_;
        services.complex_statistic = [this](std::int32_t type, std::vector<std::string> texts) {
            std::lock_guard lock(complex_mutex_);
            complex_.emplace_back(type, std::move(texts));
        };
        services.administrators_text = [] { return std::string("\"admin\",\"管理员\",0,\"\",\"\",\"\";"); };
        if (use_fake_view_) {
            services.registration_view = [this](Window&) { return std::make_unique<FakeView>(*this); };
        }
        // An explicit factory wins over the fake view. With neither, registration_view stays unset
        // and the window uses its placeholder.
        if (view_factory_) {
            services.registration_view = view_factory_;
        }
        options_.kelto_install_dir = kelto_;
        options_.root_dir = root_;
        window_ = std::make_shared<Window_>(services, options_);
        ASSERT_TRUE(window_->Create(nullptr));
        // The qualified name calls the base class's Show and bypasses one that Window_ may define
        // itself.
        window_->Window::Show();
    }

    // Runs the window's thread (cgi answers, posted tasks) until `done`. The
    // bound is a starved machine's: the service starts in a session of its own.
    template <typename Done>
    bool Pump(Done done, std::chrono::milliseconds bound = test::kWaitLimit) {
        // Real time, not clock_: the bound keeps a missing answer from hanging the test.
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            backend_->RunPending();
            // Asked before the deadline, so the condition gets one try even with a bound of zero,
            // and the work of the last round still counts.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            platform::MessageLoop::Current()->RunPending(5ms);
        }
    }

    // Counts since the last SetUp and includes requests still waiting for an answer, so the number
    // alone does not show that the window has reacted.
    std::size_t Requests(const std::string& cgi) { return peer_.cgi().RecordsFor(cgi).size(); }

    // Waits until `cgi` was asked `count` times in all and the window has
    // handled the answer of query kind `kind`.
    void AwaitAnswer(const std::string& cgi, std::size_t count, const std::string& kind) {
        // Both halves are needed: a request is on record before its answer is handled, and
        // in_flight is 0 before the request goes out as well.
        ASSERT_TRUE(Pump([&] { return Requests(cgi) >= count && window_->in_flight(kind) == 0; }))
            << cgi << " " << count;
    }

    // Lets the sync monitor ask once and waits for its answer to be handled.
    void NextSyncAnswer() {
        // Taken before the clock moves, since the query may reach the peer soon after the timer
        // fires. Comparing with an earlier count lets a test use this helper at any point.
        const auto before = Requests("tq_check_sync_result");
        clock_->Advance(1000ms);
        ASSERT_TRUE(Pump([&] {
            return Requests("tq_check_sync_result") > before && !window_->sync_monitor()->in_flight();
        }));
    }

    // Passes at once when no login is running, so a test that expects one also has to check the
    // tq_login count.
    void AwaitLogin() {
        ASSERT_TRUE(Pump([&] { return !window_->is_logining(); }));
    }

    // A name that matches no control reads as hidden and not as an error, so a misspelt name would
    // satisfy an EXPECT_FALSE.
    bool Visible(const char* name) {
        Control* control = window_->Find(name);
        return control && control->visible();
    }

    int Count(std::int32_t code) { return static_cast<int>(std::count(statistics_.begin(), statistics_.end(), code)); }

    // Declared first and therefore destroyed last of these members, as others keep paths or files
    // below it.
    test::TempDir dir_{"wizmain"};
    fs::path root_;
    fs::path kelto_;
    fs::path bin_;
    peer::CgiPeer peer_;
    std::shared_ptr<HeadlessBackend> backend_;
    std::shared_ptr<FakeTimerScheduler> clock_;
    std::shared_ptr<ConfigManager> config_;
    std::shared_ptr<TestNetworkMonitor> monitor_ = std::make_shared<TestNetworkMonitor>();
    std::string channel_name_;
    std::unique_ptr<ServiceEnd> service_end_;
    network::CgiSessionOptions session_options_;
    std::shared_ptr<network::CgiSession> session_;
    AuthorizationWindowOptions options_;
    std::shared_ptr<Window_> window_;
    std::vector<std::int32_t> statistics_;
    // What is_process_running finds. The two names stand for the running KELTO server; a test
    // stops it by clearing the set.
    std::set<std::string> running_{"rivgate.exe", "tolvane.exe"};
    // Counted by the default modal_script; a test that installs a script of its own has to keep
    // its own record.
    int boxes_ = 0;
    // Guards complex_, which is filled from the logic thread and read by the test.
    std::mutex complex_mutex_;
    std::vector<std::pair<std::int32_t, std::vector<std::string>>> complex_;
    bool use_fake_view_ = false;
    // Plain letters, so the encoded form in the address is easy to state. enterprise_number_ stays
    // empty unless a test sets it.
    std::function<std::string()> enterprise_name_ = [] { return std::string("abc"); };
    std::function<std::string()> enterprise_number_;
    RegistrationViewFactory view_factory_;
    RegistrationView::Hooks view_hooks_;
    // Addresses passed to Load, oldest first.
    std::vector<std::string> view_loads_;

    // Hands the hooks to the test, as the page's bridge would call them.
    class FakeView : public RegistrationView {
    public:
        explicit FakeView(AuthorizationWindowTest& test) : test_(test) {}
        void SetHooks(Hooks hooks) override { test_.view_hooks_ = std::move(hooks); }
        void Load(const std::string& url) override { test_.view_loads_.push_back(url); }
        void SetVisible(bool visible) override { visible_ = visible; }
        bool visible() const override { return visible_; }
        void Reposition() override {}
        void Close() override {}

    private:
        AuthorizationWindowTest& test_;
        bool visible_ = true;
    };
};

// Each row sets the stored state before the window exists and names the page that must come up.
// The rows also fix which flag wins: with both dissolved and bound to others, error 3 is shown and
// not 4, and a stored login is no reason to go on once such a flag is set. Only the plainly bound
// row logs in.
TEST_F(AuthorizationWindowTest, TheFirstPageFollowsTheStoredState) {
    struct Case {
        const char* name;
        std::function<void(AuthorizationWindowTest&)> arrange;
        int app_status;
        int error_type;
        const char* shown;
        bool logs_in;
    } cases[] = {
        {"no KELTO client", [](auto& t) { fs::remove(t.kelto_ / "bin" / "RosterDesk.exe"); }, 0, 0,
         "plugin_error_layout", false},
        {"moved to Taliq", [](auto& t) { t.StoreLogin(), t.config_->SetHasUpgradedToTaliq(true); }, 0, 0,
         "manager_taliq_layout", false},
        {"dissolved and bound to others",
         [](auto& t) {
             t.StoreLogin();
             t.config_->SetCropDissolved(true);
             t.config_->SetHasBindOthers(true);
         },
         0, 3, "net_error_crop_dissolve_layout", false},
        {"bound to others", [](auto& t) { t.StoreLogin(), t.config_->SetHasBindOthers(true); }, 0, 4,
         "net_error_bind_others_layout", false},
        {"bound", [](auto& t) { t.config_->SetCropBound(); }, Window_::kSyncing, 0, "syncing_status_layout", true},
        {"not bound", [](auto&) {}, Window_::kRegistration, 0, "browser_layout", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp once, so that fixture is taken down before the first row as
        // well.
        TearDown();
        SetUp();
        statistics_.clear();
        // Has to run after SetUp, which writes the files a row may remove, and before MakeWindow,
        // which reads the result.
        c.arrange(*this);
        MakeWindow();
        if (c.logs_in) AwaitLogin();
        EXPECT_EQ(window_->app_status(), c.app_status);
        EXPECT_EQ(window_->error_type(), c.error_type);
        EXPECT_TRUE(Visible(c.shown));
        // An exact count, so a second login in the bound row would fail here too.
        EXPECT_EQ(Requests("tq_login"), c.logs_in ? 1u : 0u);
        const bool present = std::string(c.name) != "no KELTO client";
        // Without the client the window stops before it makes its services, and statistic 4 is
        // sent.
        EXPECT_EQ(window_->services_made(), present);
        EXPECT_EQ(Count(4), present ? 0 : 1);
        if (std::string(c.name) == "moved to Taliq") {
            EXPECT_FALSE(Visible("content_layout"));
            EXPECT_FALSE(Visible("browser_layout"));
        }
    }
}

TEST_F(AuthorizationWindowTest, TheRegistrationPageAddressCarriesTheEncodedKeyAndName) {
    MakeWindow();
    EXPECT_EQ(window_->ScreenRect().width(), 380);
    EXPECT_EQ(window_->ScreenRect().height(), 480);
    const std::string& url = window_->target_url();
    const std::string start = "https://admin.taliq.com/taliq_admin/register/kelto/" +
                              Window_::PercentEncode(config_->GetClientKey()) + "?version=";
    // rfind with position 0 can match at the start alone, so 0 means that the address begins with
    // this text.
    EXPECT_EQ(url.rfind(start, 0), 0u) << url;
    // The name `abc` appears as %61%62%63: plain letters are encoded too, byte by byte, a being
    // 0x61.
    EXPECT_NE(url.find("&support_query_by_kelto_name=1&corp_name=%61%62%63"), std::string::npos) << url;
    // The placeholder view got the page and ended its load.
    ASSERT_TRUE(Pump([&] { return !Visible("browser_loading_layout"); }));
    EXPECT_TRUE(window_->registration_view()->visible());
}

// Against the KELTO server: its information names the enterprise, and
// both values go into the address, every byte percent-encoded.
TEST_F(AuthorizationWindowTest, TheRegistrationAddressNamesTheEnterpriseOfTheKeltoServer) {
    peer::kelto::KeltoPeer kelto;
    // The name contains a space and an &, which would cut the address apart if they went in
    // unencoded.
    kelto.SetEnterprise("柯尔托 测试&企业", "020-8888 6666");
    platform::kelto::SdkSettings settings;
    settings.connect_to = {kelto.ConnectTo()};
    // Set before MakeWindow, because the window asks for the name and the number while it builds
    // the address.
    platform::kelto::SetSdkSettings(settings);
    enterprise_name_ = GetEnterpriseName;
    enterprise_number_ = GetEnterpriseNumber;
    MakeWindow();
    // The setting is global, so it goes back at once; the checks below read an address that is
    // already built.
    platform::kelto::ResetSdkSettings();
    const std::string& url = window_->target_url();
    EXPECT_NE(url.find("&support_query_by_kelto_name=1&corp_name=" + Window_::PercentEncode("柯尔托 测试&企业") +
                       "&corp_tel=" + Window_::PercentEncode("020-8888 6666")),
              std::string::npos)
        << url;
    // The search starts one past the & of corp_tel and must find no other: the number is the last
    // parameter.
    EXPECT_EQ(url.find('&', url.find("&corp_tel=") + 1), std::string::npos);
}

// A key the service could not read is told before the page opens; the
// registration goes on with it.
TEST_F(AuthorizationWindowTest, AKeyThatCouldNotBeSavedIsToldBeforeTheRegistrationPage) {
    const fs::path config = root_ / "unwritable";
    fs::create_directories(config / "keltoclient.ini");  // a folder where the file should be
    // Replaces the config from SetUp. The peer's account still holds the earlier key, which does
    // not matter here, as the test ends before a login.
    config_ = std::make_shared<ConfigManager>(config);
    use_fake_view_ = true;
    std::vector<std::string> told;
    // 99 cannot be mistaken for a result: the box has to set it to 0, the number of loads made by
    // then.
    std::size_t loads_when_told = 99;
    // Takes the place of the counting script, so it has to press OkBtn itself to let the modal box
    // end.
    backend_->modal_script = [&](Window& box) {
        told.push_back(box.Find("MessageText")->text());
        loads_when_told = view_loads_.size();
        box.Click("OkBtn");
    };
    MakeWindow();
    ASSERT_EQ(told, std::vector<std::string>{Window_::kClientKeyNotSavedText});
    EXPECT_EQ(loads_when_told, 0u);
    ASSERT_EQ(view_loads_.size(), 1u);
    // This run's key, which no later run will know.
    EXPECT_EQ(view_loads_[0].find("register/kelto/%"), view_loads_[0].find("register/kelto/"));
    EXPECT_EQ(window_->app_status(), Window_::kRegistration);
}

// One picture beside the status line for each state of the page.
TEST_F(AuthorizationWindowTest, EachStatusShowsItsPicture) {
    const char* const pictures[] = {"connecting_gif", "connected_gif", "connect_status_ok_image",
                                    "connect_status_error_image"};
    // Collects the names in the order of `pictures`; comparing the whole list proves at the same
    // time that the other pictures are hidden.
    auto shown = [&] {
        std::vector<std::string> names;
        for (const char* name : pictures) {
            if (Visible(name)) names.push_back(name);
        }
        return names;
    };
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    // 12 of 40 are done, so the page stays in the syncing state and its animation keeps playing.
    NextSyncAnswer();
    ASSERT_EQ(window_->app_status(), Window_::kSyncing);
    EXPECT_EQ(shown(), std::vector<std::string>{"connecting_gif"});
    EXPECT_TRUE(window_->Find("connecting_gif")->playing());

    // The sync ends: the connected animation runs once and stays on its last
    // picture, which is the connected one.
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 40));
    NextSyncAnswer();
    // The status changes with the answer, but the label says connecting until the animation has
    // run its full length on the fake clock.
    ASSERT_EQ(window_->app_status(), Window_::kSyncFinished);
    EXPECT_EQ(shown(), std::vector<std::string>{"connected_gif"});
    EXPECT_TRUE(window_->Find("connected_gif")->playing());
    EXPECT_TRUE(Visible("kelto_taliq_connecting_label"));
    clock_->Advance(window_->Find("connected_gif")->duration());
    EXPECT_EQ(shown(), std::vector<std::string>{"connected_gif"});
    EXPECT_TRUE(Visible("kelto_taliq_connected_label"));
    EXPECT_FALSE(Visible("kelto_taliq_connecting_label"));

    // An error shows the error picture, nothing else.
    monitor_->Lose();
    ASSERT_TRUE(Pump([&] { return window_->error_type() == 1; }));
    EXPECT_EQ(shown(), std::vector<std::string>{"connect_status_error_image"});
    EXPECT_TRUE(Visible("kelto_taliq_connect_error_label"));
}

// With 40 of 40 already stored the window starts in the finished state without waiting for a sync
// answer, and shows the still picture. The animation belongs to the change from syncing to
// finished.
TEST_F(AuthorizationWindowTest, AFinishedSyncFoundAtStartShowsTheConnectedPicture) {
    StoreLogin();
    config_->SetUploadUsersTotal(40);
    config_->SetUploadUsersProcessedCount(40);
    MakeWindow();
    ASSERT_EQ(window_->app_status(), Window_::kSyncFinished);
    EXPECT_TRUE(Visible("connect_status_ok_image"));
    EXPECT_FALSE(Visible("connected_gif"));
    EXPECT_FALSE(Visible("connecting_gif"));
    EXPECT_FALSE(Visible("connect_status_error_image"));
}

TEST_F(AuthorizationWindowTest, TheAdministratorsReportGoesOnlyOverHttps) {
    // The order matters: SetUp does not clear complex_, so http, which must leave it empty, runs
    // first, and https then finds exactly one entry.
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        TearDown();
        SetUp();
        options_.statistic_scheme = scheme;
        MakeWindow();
        ASSERT_EQ(window_->app_status(), Window_::kRegistration);
        // The report is made on the logic thread; one more task there runs
        // after it.
        std::promise<void> after;
        // Without this wait the http row could look at the list before a report had the chance to
        // reach it, and its empty result would prove nothing.
        LogicThread()->Post([&] { after.set_value(); });
        after.get_future().wait();
        std::lock_guard lock(complex_mutex_);
        if (std::string(scheme) == "http") {
            EXPECT_TRUE(complex_.empty());
        } else {
            ASSERT_EQ(complex_.size(), 1u);
            EXPECT_EQ(complex_[0].first, 1);
            EXPECT_EQ(complex_[0].second[0], config_->GetClientKey());
            EXPECT_EQ(complex_[0].second[1],
                      base::Base64Encode("\"admin\",\"管理员\",0,\"\",\"\",\"\";"));
        }
    }
}

// Three users, the second excluded, give a and c in the order passed in. A record is account,
// name, gender, mobile, e-mail and phone, the gender being the one value without quotes. Each
// record ends with a semicolon, the last one too, and no users give an empty text.
TEST(AdministratorsTextTest, EnabledAdministratorsInOrderWithQuotedTexts) {
    auto user = [](std::u16string account, std::int16_t gender, bool excluded) {
        auto u = std::make_shared<model::KeltoUser>();
        u->account = account;
        u->name = u"名";
        u->gender = gender;
        u->mobile = u"138";
        u->email = u"a@b.c";
        u->phone = u"010";
        u->excluded = excluded;
        return std::shared_ptr<const model::KeltoUser>(u);
    };
    EXPECT_EQ(AdministratorsText({}), "");
    EXPECT_EQ(AdministratorsText({user(u"a", 0, false), user(u"b", 1, true), user(u"c", 1, false)}),
              "\"a\",\"名\",0,\"138\",\"a@b.c\",\"010\";\"c\",\"名\",1,\"138\",\"a@b.c\",\"010\";");
}

TEST_F(AuthorizationWindowTest, RegistrationFinishedLogsInOnceAndKeepsTheCentre) {
    use_fake_view_ = true;
    MakeWindow();
    // The window must have set the hook by now; calling an empty std::function would throw.
    ASSERT_TRUE(view_hooks_.registration_finished);
    window_->Move(Point{500, 300});
    const Rect before = window_->ScreenRect();
    ASSERT_EQ(before.width(), 380);
    // Called twice on purpose: the second report must not start another login, which the count at
    // the end confirms.
    view_hooks_.registration_finished();
    view_hooks_.registration_finished();
    ASSERT_TRUE(Pump([&] { return Requests("tq_login") == 1 && !window_->is_logining(); }));
    EXPECT_TRUE(config_->IsCropBound());
    EXPECT_EQ(config_->GetVid(), peer_.cgi().account().vid);
    const Rect after = window_->ScreenRect();
    EXPECT_EQ(after.width(), 584);
    EXPECT_EQ(after.height(), 386);
    // The size goes from 380x480 to 584x386 around the same centre: (380 - 584) / 2 = -102 and
    // (480 - 386) / 2 = 47, so a corner at 500,300 ends at 398,347.
    EXPECT_EQ(after.left, before.left + (380 - 584) / 2);
    EXPECT_EQ(after.top, before.top + (480 - 386) / 2);
    EXPECT_EQ(window_->app_status(), Window_::kSyncing);
    // Gives a late second login 50 ms of real time to show up before the count is taken again.
    Pump([] { return false; }, 50ms);
    EXPECT_EQ(Requests("tq_login"), 1u);
}

TEST_F(AuthorizationWindowTest, ARegistrationPageThatFailsToLoadShowsTheLoadError) {
    use_fake_view_ = true;
    MakeWindow();
    view_hooks_.load_failed();
    ASSERT_TRUE(Pump([&] { return Visible("browser_loading_error_layout"); }));
    EXPECT_FALSE(Visible("browser_loading_layout"));
    // The connection comes back: the page is asked for again.
    const auto loads = view_loads_.size();
    monitor_->Make();
    // Regaining the connection adds two loads. The next check names the address of the last one,
    // which has to be the registration page.
    EXPECT_EQ(view_loads_.size(), loads + 2);
    EXPECT_EQ(view_loads_.back(), window_->target_url());
    EXPECT_FALSE(Visible("browser_loading_error_layout"));
}

// The page in a browser of the fake engine: its loads, a failure and the
// registration result reach the window as the placeholder's would.
TEST_F(AuthorizationWindowTest, TheRegistrationPageDrivesTheBrowser) {
    auto engine = std::make_shared<browser::FakeEngine>();
    // The lambda holds the shared pointer by value, so the engine lives at least as long as
    // view_factory_, while the options hand out the bare pointer.
    view_factory_ = [engine](Window& owner) {
        BrowserRegistrationViewOptions options;
        options.engine = [engine] { return engine.get(); };
        // Read from the window when the factory runs, so target_url has to be set before the
        // window asks for its view.
        options.client.administration_origin = browser::OriginOf(static_cast<Window_&>(owner).target_url());
        // Swallows what would otherwise go to the desktop's browser.
        options.shell_open = [](const std::string&) {};
        return MakeBrowserRegistrationViewFactory(std::move(options))(owner);
    };
    MakeWindow();
    ASSERT_EQ(window_->app_status(), Window_::kRegistration);
    ASSERT_EQ(engine->browsers().size(), 1u);
    auto page = engine->browsers()[0];
    EXPECT_EQ(page->url(), window_->target_url());

    page->FinishLoad();
    ASSERT_TRUE(Pump([&] { return window_->registration_view()->visible() && !Visible("browser_loading_layout"); }));

    page->FailLoad(-105, "name not resolved");
    ASSERT_TRUE(Pump([&] { return Visible("browser_loading_error_layout"); }));
    // After the failure the view is hidden, and the last content put into the browser belongs to
    // about:blank and not to the page's address.
    EXPECT_FALSE(window_->registration_view()->visible());
    ASSERT_FALSE(page->loaded_html().empty());
    EXPECT_EQ(page->loaded_html().back().second, "about:blank");

    // The connection comes back: the same browser is asked for the page again.
    monitor_->Make();
    EXPECT_FALSE(Visible("browser_loading_error_layout"));
    EXPECT_EQ(engine->browsers().size(), 1u);
    EXPECT_EQ(page->url(), window_->target_url());
    page->FinishLoad();

    // This message from the page does what the registration_finished hook does with the fake view:
    // the window stores the binding, logs in once and goes on to syncing.
    EXPECT_TRUE(page->MessageFromPage({browser::kNotifyOpenCropResultMessage, {browser::Value(3), browser::Value("ok")}}));
    ASSERT_TRUE(Pump([&] { return Requests("tq_login") == 1 && !window_->is_logining(); }));
    EXPECT_TRUE(config_->IsCropBound());
    EXPECT_EQ(window_->app_status(), Window_::kSyncing);

    // The browser goes with the window, before the engine.
    window_->Close();
    EXPECT_TRUE(page->closed());
    EXPECT_FALSE(engine->shut_down());
}

// The registration browser's loads go through its client's LoadURL; none
// of its lines shows the client key. In the test-host mode the page from
// the test hosts loads inside the wizard too, never in the desktop's browser.
TEST_F(AuthorizationWindowTest, TheRegistrationBrowserLoadsInsideAndLogsNoKey) {
    for (const bool test_hosts : {false, true}) {
        SCOPED_TRACE(test_hosts ? "test hosts" : "production");
        TearDown();
        SetUp();
        // Set before MakeWindow, as the window's address depends on it, and removed after the
        // window has closed so that it does not reach later tests.
        if (test_hosts) ::setenv("EnableKeltoTaliqPluginTestDomain", "True", 1);
        // Read in each row, because SetUp has made a new config.
        const std::string key = config_->GetClientKey();
        std::vector<std::string> opened;
        std::vector<std::string> lines;
        {
            // Covers the window's whole life from creation to Close; the lines are copied out
            // before the capture ends with its scope.
            test::LogCapture log;
            auto engine = std::make_shared<browser::FakeEngine>();
            view_factory_ = [engine, &opened](Window& owner) {
                BrowserRegistrationViewOptions options;
                options.engine = [engine] { return engine.get(); };
                options.client.administration_origin = "https://admin.taliq.com";
                // Both origins are given in both rows; the test-host row has its page on the
                // second one.
                options.client.other_origins = {browser::TestAdministrationOrigin("https://admin.taliq.com")};
                options.shell_open = [&opened](const std::string& address) { opened.push_back(address); };
                return MakeBrowserRegistrationViewFactory(std::move(options))(owner);
            };
            MakeWindow();
            EXPECT_EQ(window_->target_url().rfind(
                          test_hosts ? "http://test.admin.taliq.com:8080/" : "https://admin.taliq.com/", 0),
                      0u);
            ASSERT_EQ(engine->browsers().size(), 1u);
            auto page = engine->browsers()[0];
            EXPECT_EQ(page->url(), window_->target_url());
            // A failed load, then the connection back: the page again,
            // through the client.
            page->FailLoad(-105, "name not resolved");
            ASSERT_TRUE(Pump([&] { return Visible("browser_loading_error_layout"); }));
            monitor_->Make();
            EXPECT_EQ(page->url(), window_->target_url());
            page->FinishLoad();
            ASSERT_TRUE(Pump([&] { return window_->registration_view()->visible(); }));
            window_->Close();
            lines = log.Texts();
        }
        ::unsetenv("EnableKeltoTaliqPluginTestDomain");
        EXPECT_TRUE(opened.empty());
        // Proves that the capture saw the loads; without it an empty log would pass the search for
        // the key.
        EXPECT_TRUE(test::HasLineStartingWith(lines, "BrowserClient::LoadURL "));
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(key), std::string::npos) << line;
            // The address carries the key in encoded form, which the search for the plain key
            // would miss.
            EXPECT_EQ(line.find(Window_::PercentEncode(key)), std::string::npos) << line;
        }
    }
}

TEST_F(AuthorizationWindowTest, StoredCredentialsSkipTheLoginAndAskForTheSyncAtOnce) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    // Checked right after creation and again after the first sync answer, so a late login is
    // noticed too.
    EXPECT_EQ(Requests("tq_login"), 0u);
    EXPECT_TRUE(window_->sync_monitor()->running());
    EXPECT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
    NextSyncAnswer();
    EXPECT_EQ(Requests("tq_login"), 0u);
    EXPECT_EQ(Count(1), 1);
}

TEST_F(AuthorizationWindowTest, ALoginWithoutStoredCredentialsStoresThemAndStartsTheService) {
    // Bound but without credentials, so the window has to log in; the vid and the session key
    // found afterwards come from that login's answer.
    config_->SetCropBound();
    MakeWindow();
    AwaitLogin();
    ASSERT_EQ(Requests("tq_login"), 1u);
    EXPECT_EQ(config_->GetVid(), peer_.cgi().account().vid);
    EXPECT_FALSE(config_->GetSessionKey().empty());
    EXPECT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
}

// Reaches the refresh through the sync query: code -2 there makes the window ask tq_refresh_skey,
// whose code then decides. After -2601, -2602 and 2000002 the service is stopped, Config.cfg is
// deleted and the counts return to 0. After -2805 the move to Taliq is recorded and the file
// stays.
TEST_F(AuthorizationWindowTest, RefreshOutcomesFollowTheServersCode) {
    struct Case {
        std::int32_t code;
        int error_type;
        bool bind_others;
        bool dissolved;
        bool moved;
    } cases[] = {
        {-2601, 4, true, false, false},
        {-2602, 3, false, true, false},
        {2000002, 3, false, true, false},
        {-2805, 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TearDown();
        SetUp();
        StoreLogin();
        // Counts other than 0, so that their reset is visible at the end.
        config_->SetUploadUsersTotal(40);
        config_->SetUploadUsersProcessedCount(20);
        // Script answers a single request, unlike ScriptAlways, so one sync query meets the
        // expired key.
        peer_.cgi().Script("tq_check_sync_result", CgiAnswer::Code(-2));
        peer_.cgi().Script("tq_refresh_skey", CgiAnswer::Code(c.code));
        // The service takes its time to stop: its settings must outlive it.
        std::ofstream(root_ / "slow_stop") << "x";
        MakeWindow();
        // The service has to be up before the refresh fails, or there would be no stop to observe.
        ASSERT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
        NextSyncAnswer();
        ASSERT_TRUE(Pump([&] { return Requests("tq_refresh_skey") == 1 && !window_->is_logining(); }));
        EXPECT_EQ(window_->error_type(), c.error_type);
        EXPECT_EQ(config_->HasBindOthers(), c.bind_others);
        EXPECT_EQ(config_->IsCropDissolved(), c.dissolved);
        EXPECT_EQ(config_->HasUpgradedToTaliq(), c.moved);
        if (c.moved) {
            EXPECT_TRUE(Visible("manager_taliq_layout"));
            EXPECT_FALSE(window_->HasTimer(Window_::kServiceWatchTimer));
            EXPECT_TRUE(fs::exists(config_->config_dir() / "Config.cfg"));
        } else {
            // The service stopped before its settings went.
            EXPECT_FALSE(IsPluginServiceRunning());
            // `present` means that the settings were still there when the service ended. With the
            // file gone now, the order is proved: stop first, delete second.
            std::string at_exit;
            std::ifstream(root_ / "config_at_exit") >> at_exit;
            EXPECT_EQ(at_exit, "present");
            EXPECT_FALSE(fs::exists(config_->config_dir() / "Config.cfg"));
            EXPECT_EQ(config_->GetUploadUsersTotal(), 0);
            EXPECT_EQ(config_->GetUploadUsersProcessedCount(), 0);
        }
    }
}

TEST_F(AuthorizationWindowTest, ARefreshThatTimesOutShowsThePortErrorAndChangesNoSetting) {
    // One session carries all the window's calls, and it sends a call that
    // timed out again: every attempt of the sync query is told the key
    // expired, and the time-out is one that query meets on a starved machine.
    session_options_.total_timeout_ms = 2000;
    StoreLogin();
    // Kept for comparison: a time-out says nothing about the login, so the stored key has to
    // survive it.
    const auto key = config_->GetSessionKey();
    peer_.cgi().ScriptAlways("tq_check_sync_result", CgiAnswer::Code(-2));
    // A held request gets no answer, which turns the refresh into a time-out after the 2000 ms set
    // above.
    peer_.cgi().ScriptAlways("tq_refresh_skey", CgiAnswer::Hold());
    MakeWindow();
    NextSyncAnswer();
    // At least one and not exactly one, because the session repeats a call that timed out.
    ASSERT_TRUE(Pump([&] { return Requests("tq_refresh_skey") >= 1 && !window_->is_logining(); }));
    EXPECT_EQ(window_->error_type(), 8);
    EXPECT_TRUE(Visible("net_error_disconnect_layout"));
    // Error 8 adds this part to the disconnect page; error 1, the lost connection, shows the same
    // page without it.
    EXPECT_TRUE(Visible("net_error_disconnect_conflict_layout"));
    EXPECT_EQ(config_->GetSessionKey(), key);
    EXPECT_TRUE(config_->IsCropBound());
    EXPECT_FALSE(config_->HasBindOthers());
    EXPECT_FALSE(config_->IsCropDissolved());
}

// An unsupported version holds the login back and starts a timer that reads the file again:
// statistic 5 is sent at once, error 10 shows after 5 s, and the sync queries begin once the file
// says 2015. A missing file counts as supported.
TEST_F(AuthorizationWindowTest, TheKeltoVersionFileGatesTheLogin) {
    struct Case {
        const char* version;  // nullptr: no file
        bool supported;
    } cases[] = {{"2013 SP1", true}, {"2011", false}, {nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "missing");
        TearDown();
        SetUp();
        // SetUp wrote an accepted version, and the nullptr row needs the file to be gone
        // altogether.
        fs::remove(kelto_ / "keltover.sys");
        if (c.version) std::ofstream(kelto_ / "keltover.sys") << c.version << "\n";
        StoreLogin();
        MakeWindow();
        EXPECT_EQ(window_->sync_monitor()->running(), c.supported);
        EXPECT_EQ(window_->HasTimer(Window_::kVersionRecheckTimer), !c.supported);
        if (!c.supported) {
            EXPECT_EQ(Count(5), 1);
            clock_->Advance(5000ms);
            EXPECT_EQ(window_->error_type(), 10);
            EXPECT_TRUE(Visible("net_error_taliq_service_too_old_layout"));
            // Upgraded KELTO: the next re-check logs in.
            std::ofstream(kelto_ / "keltover.sys") << "2015\n";
            clock_->Advance(5000ms);
            EXPECT_FALSE(window_->HasTimer(Window_::kVersionRecheckTimer));
            EXPECT_TRUE(window_->sync_monitor()->running());
        }
    }
}

// Each row is a message and the state it must bring about. The parameter counts as well: message 1
// with 0 starts the service and the sync queries, with 9 it shows error 5.
TEST_F(AuthorizationWindowTest, InterprocessMessagesRunOnTheWindowsThread) {
    struct Case {
        std::int32_t id;
        std::int32_t parameter;
        std::function<bool(AuthorizationWindowTest&)> done;
    } cases[] = {
        {1, 0, [](auto& t) { return IsPluginServiceRunning() && t.window_->sync_monitor()->running(); }},
        {1, 9, [](auto& t) { return t.window_->error_type() == 5; }},
        {8, 0, [](auto& t) { return t.window_->error_type() == 8; }},
        {11, 0, [](auto& t) { return t.Requests("tq_checkupdate") == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TearDown();
        SetUp();
        config_->SetCropBound();
        config_->SetLoginCredentials(peer_.cgi().account().vid, peer_.cgi().IssueSessionKey(),
                                     peer_.cgi().account().refresh_token);
        // A version the window cannot serve keeps the flow still: only the
        // message moves it.
        std::ofstream(kelto_ / "keltover.sys") << "2011\n";
        MakeWindow();
        // The version becomes acceptable after the window has read the old one. The fake clock
        // stands still here, so the re-check timer cannot start the flow, and a change is the
        // message's doing.
        std::ofstream(kelto_ / "keltover.sys") << "2015\n";
        ASSERT_FALSE(IsPluginServiceRunning());
        // The result must not hold already, or the wait below would pass without the message.
        ASSERT_FALSE(c.done(*this));
        service_end_->Send(5, 0);  // not the wizard's: ignored
        service_end_->Send(c.id, c.parameter);
        EXPECT_TRUE(Pump([&] { return c.done(*this); }));
    }
}

TEST_F(AuthorizationWindowTest, AFinishedSyncOf40With2FailedStoresItAndStartsTheFollowUps) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 40, 2));
    // Each of the five follow-up queries gets an answer, so their in_flight counters can return to
    // 0 further down.
    peer_.cgi().ScriptAlways("tq_getinvite_url", InviteUrls());
    peer_.cgi().ScriptAlways("tq_get_tqlogin_num", ActivatedCount(0));
    peer_.cgi().ScriptAlways("tq_getconflict", Conflicts({}));
    peer_.cgi().ScriptAlways("tq_get_invite", InviteFlag(1));
    peer_.cgi().ScriptAlways("tq_checkupdate", Update(""));
    MakeWindow();
    NextSyncAnswer();
    EXPECT_EQ(config_->GetUploadUsersTotal(), 40);
    EXPECT_EQ(config_->GetUploadUsersProcessedCount(), 40);
    EXPECT_EQ(Count(21), 1);
    for (const char* cgi : {"tq_getinvite_url", "tq_get_tqlogin_num", "tq_getconflict", "tq_get_invite",
                            "tq_checkupdate"}) {
        // The clock does not move after the sync answer, so exactly one request of each kind is
        // expected and none from a period timer.
        EXPECT_TRUE(Pump([&] { return Requests(cgi) == 1; })) << cgi;
    }
    // The checks below read what the answers set, so it is not enough that the requests arrived.
    ASSERT_TRUE(Pump([&] {
        return window_->in_flight("invite_url") == 0 && window_->in_flight("activated_count") == 0 &&
               window_->in_flight("invite_flag") == 0 && window_->in_flight("conflict_list") == 0 &&
               window_->in_flight("update") == 0;
    }));
    EXPECT_EQ(window_->app_status(), Window_::kSyncFinished);
    // The 2 comes from the list of failures; total minus done would give 0 here.
    EXPECT_EQ(window_->Find("sync_detail_desc_label")->text(), "有2名同事同步失败，");
    EXPECT_TRUE(Visible("sync_finish_detail_desc_layout"));
    EXPECT_TRUE(Visible("sync_view_report_button"));
    EXPECT_TRUE(window_->Find("crop_link_button")->enabled());
    // Flag 1 from the server ticks the box and is stored in the config as well.
    EXPECT_TRUE(window_->Find("auto_invite_all_members_checkbox")->checked());
    EXPECT_TRUE(config_->NeedInviteAllMembers());
}

// Failures show in two ways: error_type 5 brings up the error page, while -2807, -2811 and -2809
// leave error_type at 0 and explain themselves in the detail label. sync_error_kind separates most
// causes, but an unlisted code and an HTTP 500 share kind 2.
TEST_F(AuthorizationWindowTest, SyncQueryFailuresFollowTheServersCode) {
    // For -2809 the answer carries data next to the code, and the administrator's name from it
    // ends up in the label.
    organization::tq_CheckSyncResultListRsp admin;
    admin.set_superadminname("老王");
    struct Case {
        const char* name;
        CgiAnswer answer;
        int error_type;
        int kind;
        const char* detail;  // nullptr: not looked at
    } cases[] = {
        {"-2804", CgiAnswer::Code(-2804), 5, 3, nullptr},
        {"-2807", CgiAnswer::Code(-2807), 0, 3, "同步失败，KELTO管理器组织架构异常"},
        {"-2811", CgiAnswer::Code(-2811), 0, 6, "同步失败，过多成员被删除，请尽可能减少删除数量"},
        {"-2809", CgiAnswer::Data(admin, -2809), 0, 1, "不能删除Taliq管理员老王 "},
        {"another code", CgiAnswer::Code(-1), 5, 2, nullptr},
        {"no package", CgiAnswer::Status(500), 5, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // A finished sync is on screen when the query fails.
        StoreLogin();
        config_->SetUploadUsersTotal(40);
        config_->SetUploadUsersProcessedCount(40);
        peer_.cgi().Script("tq_check_sync_result", c.answer);
        MakeWindow();
        // Comes from the stored 40 of 40; the scripted failure is not asked for until the clock
        // moves.
        ASSERT_EQ(window_->app_status(), Window_::kSyncFinished);
        NextSyncAnswer();
        EXPECT_EQ(window_->error_type(), c.error_type);
        EXPECT_EQ(window_->sync_error_kind(), c.kind);
        if (c.error_type == 5) {
            EXPECT_TRUE(Visible("net_error_sync_organization_layout"));
        }
        if (c.detail) {
            EXPECT_EQ(window_->Find("sync_detail_desc_label")->text(), c.detail);
            EXPECT_TRUE(Visible("sync_finish_detail_desc_layout"));
        }
        EXPECT_EQ(Visible("manager_crop_vessa_button"), std::string(c.name) == "-2809");
        // Statistic 22 is sent once, whichever way the failure is shown.
        EXPECT_EQ(Count(22), 1);
    }
}

TEST_F(AuthorizationWindowTest, StoppingTheSyncTellsTheServiceAndStopsIt) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    ASSERT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
    // The click travels as a pointer inside the message, so it has to live until SendMessage
    // returns.
    MenuClick click{"MainWndMenuItem_UpdateToTaliq"};
    window_->SendMessage(kWmMenuClick, 0, reinterpret_cast<std::intptr_t>(&click));
    auto stop_window = UpdateToTaliqWindow::Current();
    ASSERT_TRUE(stop_window);
    EXPECT_EQ(Count(9), 1);
    // The question that follows is confirmed by modal_script, so this one click leads on to
    // tq_stop_kelto.
    stop_window->Click("UpdateButton");
    ASSERT_TRUE(Pump([&] { return Requests("tq_stop_kelto") == 1 && config_->HasUpgradedToTaliq(); }));
    EXPECT_TRUE(Pump([&] {
        // Message 2 with parameter 0 has to reach the service's end; the stopped process alone
        // would not show that it was told.
        for (const auto& m : service_end_->received()) {
            if (m == base::InterprocessMessage{2, 0}) return true;
        }
        return false;
    }));
    EXPECT_TRUE(Pump([] { return !IsPluginServiceRunning(); }));
    EXPECT_TRUE(Visible("manager_taliq_layout"));
    EXPECT_FALSE(Visible("content_layout"));
    // With the watch still on, the stopped service would come up as error 2.
    EXPECT_FALSE(window_->HasTimer(Window_::kServiceWatchTimer));
}

TEST_F(AuthorizationWindowTest, AFailedStopShowsWhyAndChangesNothing) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    peer_.cgi().Script("tq_stop_kelto", CgiAnswer::Code(-2810));
    MakeWindow();
    ASSERT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
    MenuClick click{"MainWndMenuItem_UpdateToTaliq"};
    window_->SendMessage(kWmMenuClick, 0, reinterpret_cast<std::intptr_t>(&click));
    // Taken after the menu click, so that just the boxes caused by the button are counted.
    const int boxes = boxes_;
    UpdateToTaliqWindow::Current()->Click("UpdateButton");
    // The confirmation, then the failure.
    ASSERT_TRUE(Pump([&] { return boxes_ == boxes + 2; }));
    EXPECT_FALSE(config_->HasUpgradedToTaliq());
    EXPECT_TRUE(IsPluginServiceRunning());
}

TEST_F(AuthorizationWindowTest, ErrorPrioritiesDecideWhichErrorStays) {
    // The error with the larger number stays. Error 2 has 8 and replaces error 8, which has 6;
    // error 9 has 0 and cannot replace error 2.
    const std::pair<int, int> priorities[] = {{1, 7}, {2, 8}, {3, 5}, {4, 5}, {5, 3}, {6, 0},
                                              {7, 1}, {8, 6}, {9, 0}, {10, 9}, {11, 0}};
    for (auto [type, priority] : priorities) {
        EXPECT_EQ(Window_::GetConnectErrorPriority(type), priority) << type;
    }
    // On screen: error 8 from the service, then the service stops (2 wins),
    // then the KELTO server stops (9 loses), then the service is back.
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    ASSERT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
    service_end_->Send(8, 0);
    ASSERT_TRUE(Pump([&] { return window_->error_type() == 8; }));
    EXPECT_EQ(Count(6), 1);
    // Stopped without the window's help, so the window finds out when its watch timer fires.
    StopPluginService();
    ASSERT_TRUE(Pump([] { return !IsPluginServiceRunning(); }));
    clock_->Advance(5000ms);
    EXPECT_EQ(window_->error_type(), 2);
    EXPECT_TRUE(Visible("kelto_taliq_connect_server_disabled_label"));
    // With no program running the next check would call for error 9, whose priority is too low to
    // change the page.
    running_.clear();
    clock_->Advance(5000ms);
    EXPECT_EQ(window_->error_type(), 2);
}

TEST_F(AuthorizationWindowTest, TheTestDomainToggleSwitchesAndTellsTheService) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    const bool start = window_->test_domain();
    // Return and space are consumed without touching the domain, and d with one flag missing is
    // not handled. The full combination is what switches.
    EXPECT_TRUE(window_->PressKey(KeyDown{"Return"}));
    EXPECT_TRUE(window_->PressKey(KeyDown{"space"}));
    EXPECT_FALSE(window_->PressKey(KeyDown{"d", true, true, false}));
    EXPECT_EQ(window_->test_domain(), start);
    window_->PressKey(KeyDown{"d", true, true, true});
    EXPECT_NE(window_->test_domain(), start);
    window_->PressKey(KeyDown{"d", true, true, true});
    EXPECT_EQ(window_->test_domain(), start);
    // One box for each of the two switches.
    EXPECT_EQ(boxes_, 2);
    std::vector<base::InterprocessMessage> toggles;
    ASSERT_TRUE(Pump([&] {
        // received() returns the whole history, so the list is emptied on each try instead of
        // collecting the same messages again.
        toggles.clear();
        for (const auto& m : service_end_->received()) {
            if (m.id == 4) toggles.push_back(m);
        }
        return toggles.size() == 2;
    }));
    // The parameter is the new state: from start = false the service gets 1 and then 0.
    EXPECT_EQ(toggles[0].parameter, start ? 0 : 1);
    EXPECT_EQ(toggles[1].parameter, start ? 1 : 0);
}

// Starts its tests from a finished sync, the state in which the follow-up queries repeat. Peer
// scripts have to be set before Finished is called, since the first requests go out once the sync
// answer is handled.
class TimerTableTest : public AuthorizationWindowTest {
protected:
    // A finished sync, so the periodic queries run.
    void Finished() {
        // The watches look hourly here, so a day on the clock stays cheap;
        // their own behaviour is tested above.
        options_.service_watch = options_.server_watch = std::chrono::hours(1);
        StoreLogin();
        peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 40));
        MakeWindow();
        // The service watch must find the service running when the clock
        // moves on.
        ASSERT_TRUE(Pump([] { return IsPluginServiceRunning(); }));
        // The 40 of 40 answer sets off the follow-ups. The clock then stands still until the test
        // moves it, so periods can be measured from here.
        NextSyncAnswer();
    }
};

// Steps to 1 ms before the period, where the count must still be 1, and then onto it, where it
// becomes 2. The invite address row is answered with a failure, so its 5 s are the retry; the
// update check's day is 24 * 60 * 60 * 1000 = 86400000 ms.
TEST_F(TimerTableTest, EachQueryComesBackAtItsOwnPeriod) {
    struct Case {
        const char* cgi;
        const char* kind;
        CgiAnswer answer;
        std::chrono::milliseconds period;
    } cases[] = {
        {"tq_getinvite_url", "invite_url", CgiAnswer::Code(-1), 5000ms},
        {"tq_get_invite", "invite_flag", InviteFlag(0), 60000ms},
        {"tq_get_tqlogin_num", "activated_count", ActivatedCount(3), 120000ms},
        {"tq_checkupdate", "update", Update(""), 86400000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cgi);
        TearDown();
        SetUp();
        // After SetUp, which clears the scripts, and before Finished, which leads to the first
        // request.
        peer_.cgi().ScriptAlways(c.cgi, c.answer);
        Finished();
        AwaitAnswer(c.cgi, 1, c.kind);
        clock_->Advance(c.period - 1ms);
        // A request sent too early needs real time to reach the peer, so 20 ms pass before the
        // count.
        Pump([] { return false; }, 20ms);
        EXPECT_EQ(Requests(c.cgi), 1u);
        clock_->Advance(1ms);
        AwaitAnswer(c.cgi, 2, c.kind);
    }
}

TEST_F(TimerTableTest, AQueryStillOutstandingIsNotAskedAgain) {
    // Used up by the first request; the later ones are held without an answer.
    peer_.cgi().Script("tq_get_invite", InviteFlag(1));
    peer_.cgi().ScriptAlways("tq_get_invite", CgiAnswer::Hold());
    Finished();
    AwaitAnswer("tq_get_invite", 1, "invite_flag");
    clock_->Advance(60000ms);
    ASSERT_TRUE(Pump([&] { return Requests("tq_get_invite") == 2; }));
    EXPECT_EQ(window_->in_flight("invite_flag"), 1);
    // The held answer has not come: the period passes without a new request.
    clock_->Advance(180000ms);
    // The 180 s were three periods of 60 s; the real 50 ms let a wrong request arrive before the
    // count.
    Pump([] { return false; }, 50ms);
    EXPECT_EQ(Requests("tq_get_invite"), 2u);
}

TEST_F(TimerTableTest, ConflictingPluginsShowTheErrorOrAWarningAndReportOnce) {
    running_.insert("a.exe");
    running_.insert("b.exe");
    // Both programs run and both have level 1, which makes the conflict an error and not a
    // warning.
    peer_.cgi().ScriptAlways("tq_getconflict", Conflicts({{1, "a.exe", 1}, {3, "b.exe", 1}}));
    Finished();
    AwaitAnswer("tq_getconflict", 1, "conflict_list");
    EXPECT_EQ(window_->error_type(), 7);
    EXPECT_EQ(window_->sync_error_kind(), 5);
    const auto& url = window_->conflict_detail_url();
    // `?idlist=10` is ten characters long, hence the 10 in substr. The 10 in the text is 2 + 8,
    // one bit for each of the ids 1 and 3.
    EXPECT_EQ(url.substr(url.size() - 10), "?idlist=10");
    EXPECT_EQ(window_->GetReportUrl(), url);
    EXPECT_EQ(Count(13), 1);
    // The regular check finds the same programs: no second report.
    clock_->Advance(options_.conflict_check);
    EXPECT_EQ(Count(13), 1);
    // They end: the conflict is gone and the main page is back.
    running_.erase("a.exe");
    running_.erase("b.exe");
    clock_->Advance(options_.conflict_check);
    EXPECT_EQ(window_->sync_error_kind(), 0);
    EXPECT_EQ(window_->app_status(), Window_::kSyncFinished);
}

TEST_F(TimerTableTest, AConflictOfALowerLevelIsAWarningThatHidesNoLaterError) {
    running_.insert("a.exe");
    running_.insert("b.exe");
    // The level 2 program next to the level 1 one is enough to make this a warning: error_type
    // stays 0 and the detail label speaks.
    peer_.cgi().ScriptAlways("tq_getconflict", Conflicts({{1, "a.exe", 2}, {3, "b.exe", 1}}));
    Finished();
    AwaitAnswer("tq_getconflict", 1, "conflict_list");
    EXPECT_EQ(window_->error_type(), 0);
    EXPECT_EQ(window_->Find("sync_detail_desc_label")->text(), "检查到不兼容的插件，影响消息同步，");
    EXPECT_EQ(Count(13), 1);
    // Only the level-1 program is left: now it is the error, not hidden by
    // the warning shown before.
    running_.erase("a.exe");
    clock_->Advance(options_.conflict_check);
    EXPECT_EQ(window_->error_type(), 7);
    EXPECT_TRUE(Visible("net_error_plugin_conflict_layout"));
}

TEST_F(TimerTableTest, ANewVersionFromTheDailyCheckIsRememberedAndMarked) {
    peer_.cgi().ScriptAlways("tq_checkupdate", Update("9.9.9.9"));
    Finished();
    AwaitAnswer("tq_checkupdate", 1, "update");
    // Remembering the version is more than display: the next check sends it along, as the second
    // request shows below.
    EXPECT_EQ(config_->GetAutoCheckVersion(), "9.9.9.9");
    EXPECT_TRUE(config_->ShowMainMenuWithRedDot());
    EXPECT_TRUE(config_->ShowCheckUpdateMenuItemWithRedDot());
    // File names without folders, so the comparison does not depend on where the resources lie.
    const auto pictures = [this] {
        std::vector<std::string> names;
        for (const auto& file : window_->Find("menu_button")->button_images()) names.push_back(file.filename());
        return names;
    };
    EXPECT_EQ(pictures(), (std::vector<std::string>{"menu_notification_normal.png", "menu_notification_hover.png",
                                                    "menu_notification_pressed.png"}));
    clock_->Advance(86400000ms);
    AwaitAnswer("tq_checkupdate", 2, "update");
    EXPECT_NE(peer_.cgi().RecordsFor("tq_checkupdate")[1].message_text.find("9.9.9.9"), std::string::npos);
    // Opening the menu takes the dot away; the update item keeps its own.
    window_->Click("menu_button");
    ASSERT_TRUE(backend_->last_menu);
    EXPECT_FALSE(config_->ShowMainMenuWithRedDot());
    EXPECT_EQ(pictures(),
              (std::vector<std::string>{"menu_button.png", "menu_button_hover.png", "menu_button_press.png"}));
    EXPECT_TRUE(backend_->last_menu->items[2].show_right_icon);
}

// The menu hangs up and to the left from 11 pixels above its point (the
// button's top-right corner; the headless kit places no controls, so the
// cursor), so it never covers the button.
TEST_F(TimerTableTest, TheMainMenuOpensUpAndLeftOfItsButton) {
    Finished();
    backend_->cursor = Point{700, 400};
    window_->Click("menu_button");
    ASSERT_TRUE(backend_->last_menu);
    // 400 - 11 = 389, while x stays at the cursor's 700.
    EXPECT_EQ(backend_->last_menu->at, (Point{700, 389}));
    EXPECT_TRUE(backend_->last_menu->upwards);
    EXPECT_TRUE(backend_->last_menu->leftwards);
}

TEST_F(TimerTableTest, TheInviteMenuItemWaitsForBothAddresses) {
    // A failure first and good addresses afterwards show the item in both states within one test.
    peer_.cgi().Script("tq_getinvite_url", CgiAnswer::Code(-1));
    peer_.cgi().ScriptAlways("tq_getinvite_url", InviteUrls());
    Finished();
    AwaitAnswer("tq_getinvite_url", 1, "invite_url");
    window_->Click("menu_button");
    EXPECT_FALSE(backend_->ChooseMenuItem("ManagerCropMenuItem_InviteToTaliq"));
    EXPECT_FALSE(window_->Find("crop_link_button")->enabled());
    // A failed invite query is repeated after 5 s.
    clock_->Advance(5000ms);
    AwaitAnswer("tq_getinvite_url", 2, "invite_url");
    EXPECT_TRUE(window_->Find("crop_link_button")->enabled());
    window_->Click("menu_button");
    EXPECT_TRUE(backend_->ChooseMenuItem("ManagerCropMenuItem_InviteToTaliq"));
    EXPECT_EQ(Count(41), 1);
    ASSERT_TRUE(Pump([&] { return Requests("tq_admin_invite") == 1; }));

    // The link button opens the pop-up, a second click closes it; only the
    // opening is counted.
    window_->Click("crop_link_button");
    auto popup = CurrentBarCodeWindow();
    ASSERT_TRUE(popup && popup->exists());
    EXPECT_EQ(popup->link(), "https://taliq.example/join");
    window_->Click("crop_link_button");
    EXPECT_FALSE(popup->exists());
    EXPECT_EQ(Count(8), 1);
}

TEST_F(TimerTableTest, TheInviteAllCheckBoxSendsTheNewFlagAndRetriesUntilItIsTaken) {
    peer_.cgi().ScriptAlways("tq_get_invite", InviteFlag(0));
    // Refused once; the repeat gets the peer's own answer.
    peer_.cgi().Script("tq_invite_all", CgiAnswer::Code(-1));
    Finished();
    AwaitAnswer("tq_get_invite", 1, "invite_flag");
    EXPECT_FALSE(window_->Find("auto_invite_all_members_checkbox")->checked());
    window_->Click("auto_invite_all_members_checkbox");
    // The wish is stored at once, without waiting for the server to take it.
    EXPECT_TRUE(config_->NeedInviteAllMembers());
    AwaitAnswer("tq_invite_all", 1, "invite_all");
    // The timer is there while the flag has not been taken, and the accepted repeat removes it.
    EXPECT_TRUE(window_->HasTimer(Window_::kInviteAllTimer));
    clock_->Advance(5000ms);
    AwaitAnswer("tq_invite_all", 2, "invite_all");
    EXPECT_FALSE(window_->HasTimer(Window_::kInviteAllTimer));
    // The repeat must carry the new flag 1 and not the 0 that the server reported earlier.
    EXPECT_NE(peer_.cgi().RecordsFor("tq_invite_all")[1].message_text.find("invite_flag: 1"), std::string::npos);
}

TEST_F(TimerTableTest, UninstallingWithoutTheUninstallerSaysSoAndKeepsRunning) {
    Finished();
    ASSERT_TRUE(Visible("foot_layout"));
    window_->Click("uninstall_button");
    // With no Uninstall file in program_dir there is nothing to start, so the window says so in a
    // box and stays open.
    EXPECT_EQ(boxes_, 1);
    EXPECT_TRUE(window_->exists());
    EXPECT_TRUE(backend_->spawned.empty());
    // With the uninstaller the window closes and starts it.
    std::ofstream(bin_ / "Uninstall") << "x";
    window_->Click("uninstall_button");
    EXPECT_FALSE(window_->exists());
    ASSERT_EQ(backend_->spawned.size(), 1u);
    EXPECT_EQ(backend_->spawned[0], (std::vector<std::string>{(bin_ / "Uninstall").string(), "/SkipCheck=yes"}));
}

TEST_F(AuthorizationWindowTest, TheContactsReportAddressKeepsTheSessionKeyToHttps) {
    StoreLogin();
    MakeWindow();
    // The vid and the key are passed in here, so the whole address can be compared without knowing
    // the stored login.
    EXPECT_EQ(window_->BuildContactsReportUrl(12345, "k"),
              "https://cgi.taliq.com/cgi-bin/tq_get_contacts?vid=12345&skey=k&num=10&page=0");
    // Switches the domain; the address built afterwards must leave out the session key.
    window_->PressKey(KeyDown{"d", true, true, true});
    const std::string test_url = window_->BuildContactsReportUrl(12345, "k");
    EXPECT_EQ(test_url.find("skey"), std::string::npos) << test_url;
    EXPECT_EQ(Window_::PercentEncode("abc"), "%61%62%63");
}

TEST_F(AuthorizationWindowTest, ALostConnectionShowsErrorOneAndItsReturnRecovers) {
    StoreLogin();
    peer_.cgi().ScriptAlways("tq_check_sync_result", SyncCounts(40, 12));
    MakeWindow();
    monitor_->Lose();
    // Read without pumping: the window has to react within Lose itself.
    EXPECT_EQ(window_->error_type(), 1);
    EXPECT_TRUE(Visible("net_error_disconnect_layout"));
    EXPECT_FALSE(Visible("net_error_disconnect_conflict_layout"));
    monitor_->Make();
    EXPECT_EQ(window_->error_type(), 0);
    EXPECT_EQ(window_->app_status(), Window_::kSyncing);
    // Not reported finished yet: the service is asked to start over.
    EXPECT_TRUE(Pump([&] {
        for (const auto& m : service_end_->received()) {
            if (m == base::InterprocessMessage{3, 0}) return true;
        }
        return false;
    }));
}

}  // namespace
}  // namespace taliq::ui
