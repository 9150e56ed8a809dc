// The module's manager start-up with a recording fake in every bridge slot:
// the order of Initialize and Start, the failures that end the start-up, the
// upgraded start, and the UIThread tasks of the wizard's messages 3 and 2.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/config/config_storage.h"
#include "common/base/ipc/interprocess_message.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/network_state.h"
#include "service/config/config_manager.h"
#include "service/managers/bridge_managers.h"
#include "service/program/registration.h"
#include "service/program/service_module.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::service {
namespace {

using Calls = std::vector<std::string>;

// Every step and every call on a fake, in the order they happen.
class Journal {
public:
    // Locked, because the fakes, the makers and the trace hook all write here and need not do so
    // on one thread. The order of the entries is the order in which the callers got the lock.
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so a test can search or compare the list without holding
    // anything.
    Calls entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    Calls entries_;
};

// The state common to the fakes: where to write, under which name, and whether Initialize fails.
// The journal is held by reference and has to outlive each fake; the fixture's journal_ does,
// since the modules are locals of a test or of RunModule.
struct FakeBase {
    FakeBase(Journal& journal, std::string name, bool fail)
        : journal(journal), name(std::move(name)), fail(fail) {}
    // Writes name and call joined by a dot, so "CdnManager" and "Initialize" become
    // "CdnManager.Initialize". The entry is written even when the fake is set to fail. The result
    // matters to the Initialize overrides alone; Start, Stop and the like drop it, so a failing
    // fake fails in Initialize and nowhere else.
    bool Record(const char* call) {
        journal.Add(name + "." + call);
        return !fail;
    }
    Journal& journal;
    std::string name;
    bool fail;
    // Changed by the organization and sending fakes, which answer IsRunning with it. In the other
    // fakes it stays false.
    bool running = false;
};

// The null class supplies the calls that are not overridden, and FakeBase, inherited privately,
// supplies the constructor and Record. Start and Stop are overridden although no expected list
// names them: the lists are compared whole, so a module that began to call them on this session
// would fail the tests.
class FakeMessageSession : public logic::NullKeltoMessageSession, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize() override { return Record("Initialize"); }
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
    void EndApplication() override { Record("EndApplication"); }
};

class FakeListener : public logic::NullTaliqListener, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>& login,
                    const std::shared_ptr<network::CgiSession>& cgi) override {
        // Checks the order of making as well as the argument: the login and cgi sessions have to
        // exist by the time the listener is initialized.
        EXPECT_TRUE(login && cgi);
        return Record("Initialize");
    }
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
};

// Records nothing but Initialize. The end of the CDN library is no call on this object; it comes
// through the separate uninitialize_cdn hook.
class FakeCdn : public logic::CdnManagerInterface, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>& login,
                    const std::shared_ptr<network::CgiSession>& cgi) override {
        EXPECT_TRUE(login && cgi);
        return Record("Initialize");
    }
};

class FakeFileSender : public logic::NullFileSendingManager, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi,
                    const std::shared_ptr<network::Session>& session,
                    const std::shared_ptr<logic::CdnManagerInterface>& cdn) override {
        // The CDN manager is an argument here, which is why kInitializeOrder has to place it
        // before both file managers. Moving it behind them would hand over a null pointer and fail
        // this check.
        EXPECT_TRUE(cgi && session && cdn);
        return Record("Initialize");
    }
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
};

// Takes the same three collaborators as the file sender, and records its Initialize alone.
class FakeFileReceiver : public logic::NullFileReceivingManager, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi,
                    const std::shared_ptr<network::Session>& session,
                    const std::shared_ptr<logic::CdnManagerInterface>& cdn) override {
        EXPECT_TRUE(cgi && session && cdn);
        return Record("Initialize");
    }
};

// Start and Stop are recorded to prove their absence: no expected list holds
// "DatabaseMonitor.Start" or "DatabaseMonitor.Stop", so either call from the module would break
// the comparison.
class FakeMonitor : public logic::NullDatabaseMonitor, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize() override { return Record("Initialize"); }
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
};

// Keeps a real running state: Start sets it, Stop clears it and IsRunning reports it. The restart
// tests rely on this, since they expect a stopped manager to be started again and a running one to
// be left alone.
class FakeOrganization : public logic::OrganizationManagerInterface, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>& login,
                    const std::shared_ptr<network::CgiSession>& cgi,
                    const std::shared_ptr<logic::ConfigManager>& config,
                    const std::shared_ptr<logic::DatabaseMonitorInterface>& monitor,
                    const std::shared_ptr<logic::StatisticManager>& statistic,
                    const std::shared_ptr<base::InterprocessMessageSource>& source) override {
        EXPECT_TRUE(login && cgi && config && monitor && statistic && source);
        return Record("Initialize");
    }
    void Start() override {
        running = true;
        Record("Start");
    }
    void Stop() override {
        running = false;
        Record("Stop");
    }
    // Recorded without touching the running state, as the upload is asked of a running manager in
    // one restart test and of a stopped one in another.
    void Upload() override { Record("Upload"); }
    bool IsRunning() const override { return running; }
};

// Follows Start and Stop like the organization fake. BeginStop and KeepForStop belong to the final
// stop and leave the flag as it is, so after BeginStop this fake still says it is running; Stop,
// which StopForUpgrade causes, clears it.
class FakeSender : public logic::MessageSendingManagerInterface, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>& login,
                    const std::shared_ptr<logic::KeltoMessageSessionInterface>& message_session,
                    const std::shared_ptr<network::CgiSession>& cgi,
                    const std::shared_ptr<logic::FileSendingManagerInterface>& files,
                    const std::shared_ptr<logic::DatabaseMonitorInterface>& monitor) override {
        // The sender needs five objects made before it, among them the file sender and the
        // database monitor, so in kInitializeOrder it stands behind both.
        EXPECT_TRUE(login && message_session && cgi && files && monitor);
        return Record("Initialize");
    }
    void Start() override {
        running = true;
        Record("Start");
    }
    void Stop() override {
        running = false;
        Record("Stop");
    }
    bool IsRunning() const override { return running; }
    void BeginStop() override { Record("BeginStop"); }
    void KeepForStop() override { Record("KeepForStop"); }
};

// Has no running state, because the upgrade stop and the restart do not reach the receiver: in the
// restart tests its Stop shows up just once, as part of kStopOrder.
class FakeReceiver : public logic::MessageReceivingManagerInterface, FakeBase {
public:
    using FakeBase::FakeBase;
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>& login,
                    const std::shared_ptr<logic::TaliqListenerInterface>& listener,
                    const std::shared_ptr<network::CgiSession>& cgi,
                    const std::shared_ptr<logic::ConfigManager>& config,
                    const std::shared_ptr<logic::KeltoMessageSessionInterface>& message_session,
                    const std::shared_ptr<logic::FileReceivingManagerInterface>& files,
                    const std::shared_ptr<logic::StatisticManager>& statistic,
                    std::shared_ptr<base::InterprocessMessageSource> source) override {
        // The longest list of collaborators. It ties the receiver to a place after the listener,
        // the file receiver and the message session, and also needs the interprocess source to
        // exist before the managers are initialized.
        EXPECT_TRUE(login && listener && cgi && config && message_session && files && statistic &&
                    source);
        return Record("Initialize");
    }
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
    void KeepForStop() override { Record("KeepForStop"); }
};

// Hooks whose makers journal each making and make the recording fakes; the
// manager named `failing` fails its Initialize.
ServiceModuleHooks FakeHooks(Journal& journal, const std::filesystem::path& root,
                             const std::string& failing = "") {
    ServiceModuleHooks hooks;
    hooks.root = root;
    // Status reports and events are swallowed here, so the journal holds trace steps, makings and
    // manager calls and nothing else.
    hooks.report_status = [](const platform::ServiceStatus&) {};
    hooks.write_event = [](const std::string&) {};
    // Takes `failing` by value, since the hook is called after FakeHooks has returned. The login
    // session has no maker among these hooks and so no fake that could fail; a false result for
    // its step stands in for the failure. The step is journalled first, so the failing step is
    // itself the last one before the shut-down.
    hooks.trace = [&journal, failing](const std::string& step) {
        journal.Add(step);
        return !(failing == "TaliqLoginSession" && step == "Initialize TaliqLoginSession");
    };
    // Builds one maker for each fake type. The type cannot be deduced from the arguments, hence
    // the explicit operator() calls below. The returned maker keeps the name as a pointer, which
    // holds because the names are string literals, and compares it with `failing` by content. An
    // empty `failing` matches no name, so all fakes succeed.
    auto maker = [&journal, failing]<typename Fake>(const char* name) {
        return [&journal, failing, name] {
            // Written when the module asks for the object, not when the hooks are set up, so the
            // entry shows at which point of the start-up each manager comes into being.
            journal.Add(std::string("Make ") + name);
            return std::make_shared<Fake>(journal, name, failing == name);
        };
    };
    auto& m = hooks.managers;
    m.make_kelto_message_session = maker.operator()<FakeMessageSession>("KeltoMessageSession");
    m.make_taliq_listener = maker.operator()<FakeListener>("TaliqListener");
    m.make_cdn_manager = maker.operator()<FakeCdn>("CdnManager");
    m.make_file_sending_manager = maker.operator()<FakeFileSender>("FileSendingManager");
    m.make_file_receiving_manager = maker.operator()<FakeFileReceiver>("FileReceivingManager");
    m.make_database_monitor = maker.operator()<FakeMonitor>("DatabaseMonitor");
    m.make_organization_manager = maker.operator()<FakeOrganization>("OrganizationManager");
    m.make_message_sending_manager = maker.operator()<FakeSender>("MessageSendingManager");
    m.make_message_receiving_manager = maker.operator()<FakeReceiver>("MessageReceivingManager");
    // These two hooks belong to no manager object and journal a bare word. FixFileServerConfig
    // opens kInitializeOrder; UninitializeCdn closes a normal stop and a failed start alike.
    m.uninitialize_cdn = [&journal] { journal.Add("UninitializeCdn"); };
    m.fix_file_server_config = [&journal] { journal.Add("FixFileServerConfig"); };
    return hooks;
}

// A manager with a fake leaves three entries: "Make X" from its maker, "Initialize X" from the
// trace hook and "X.Initialize" from the fake. Those without a fake, such as TaliqLoginSession or
// ProxyManager, leave their trace step alone, and "Make TempFileCleaner" is a trace step too. The
// failure tests cut this list at the failing entry, so a new manager has to be added at its exact
// place.
const Calls kInitializeOrder = {
    "FixFileServerConfig",
    "Make KeltoMessageSession", "Initialize KeltoMessageSession", "KeltoMessageSession.Initialize",
    "Initialize TaliqLoginSession",
    "Initialize StatisticSavingManager",
    "Make CdnManager", "Initialize CdnManager", "CdnManager.Initialize",
    "Make TaliqListener", "Initialize TaliqListener", "TaliqListener.Initialize",
    "Make FileSendingManager", "Initialize FileSendingManager", "FileSendingManager.Initialize",
    "Make FileReceivingManager", "Initialize FileReceivingManager", "FileReceivingManager.Initialize",
    "Make DatabaseMonitor", "Initialize DatabaseMonitor", "DatabaseMonitor.Initialize",
    "Make OrganizationManager", "Initialize OrganizationManager", "OrganizationManager.Initialize",
    "Make MessageSendingManager", "Initialize MessageSendingManager",
    "MessageSendingManager.Initialize",
    "Make MessageReceivingManager", "Initialize MessageReceivingManager",
    "MessageReceivingManager.Initialize",
    "Initialize CrashReportManager",
    "Initialize ProxyManager",
    "Make TempFileCleaner",
};

// Takes the first list by value and extends that copy, so the shared constants stay as they are
// and calls can be nested: initialize, then start, then stop.
Calls Concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives each test its own root folder and an empty journal, and runs a module to its end. Both
// members outlive the modules, which are locals of the test body or of RunModule.
class ManagerStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to be there before the static configuration and the credentials are
        // written into it, and both have to be written before a module is made.
        std::filesystem::create_directories(root_.path() / "config");
        // Every Taliq host is a closed loopback port; stored credentials make
        // the login session ask for nothing.
        test::WriteFile(root_.path() / "config" / "StaticConfig",
                        "ConnectTo cgi.taliq.com:443:127.0.0.1:9,proxycgi.taliq.com:443:127.0.0.1:9,"
                        "test.cgi.taliq.com:8080:127.0.0.1:9,logcollect.taliq.com:443:127.0.0.1:9,"
                        "stat.taliq.com:80:127.0.0.1:9\n");
        logic::ConfigManager(config_dir()).SetLoginCredentials(4242, "stored-skey", "r");
    }
    std::filesystem::path config_dir() const { return root_.path() / "config"; }
    // Loads what the configuration file already holds and then sets the flag to "1". It goes
    // through a storage of its own, so a test can use it before the module starts or while it
    // runs; in the second case the module has to find the change in the file.
    void SetUpgraded() {
        base::ConfigStorage storage(config_dir() / logic::kConfigFileName);
        storage.Load();
        storage.Set(logic::kHasUpgradedToTaliqKey, "1");
    }
    // Runs the module as a local server; `after_start` runs on the service
    // thread once Start is done, and the loop ends with the tasks it posted.
    std::int32_t RunModule(ServiceModuleHooks hooks,
                           std::function<void(CTaliqServiceModule&)> after_start = {}) {
        // The trace hook needs the module, but the hooks must be complete before the module is
        // constructed. The pointer bridges this: it is captured by reference now and filled in
        // before Run makes the first use of it.
        CTaliqServiceModule* self = nullptr;
        // A copy, because the next statement replaces hooks.trace. Capturing the hook itself by
        // reference would make the new hook call itself without end.
        auto trace = hooks.trace;
        hooks.trace = [&, trace](const std::string& step) {
            // The original hook runs first, so the step is in the journal before anything the
            // posted tasks add, and its result is passed on unchanged.
            const bool result = trace(step);
            // The last step in both the normal and the upgraded start order, so at this point all
            // managers that are to start have been started. The lambdas posted here refer to
            // locals of RunModule, which holds because Run returns before they go.
            if (step == "Start TempFileCleaner") {
                // Runs once the loop pumps, after Start returned.
                base::ThreadManager::Instance()->ui_thread->Post([&] {
                    // Tests that just start and stop pass no function, and calling an empty
                    // std::function would throw.
                    if (after_start) {
                        after_start(*self);
                    }
                    // Posted instead of called, so the stop queues up behind whatever after_start
                    // has posted and those tasks still run before the loop ends. Calling OnStop
                    // directly would put the stop ahead of them.
                    base::ThreadManager::Instance()->ui_thread->Post([&] { self->OnStop(); });
                });
            }
            return result;
        };
        CTaliqServiceModule module(hooks);
        self = &module;
        // Has to be set before Run. It makes the module a local server instead of a service under
        // control.
        module.set_service_mode(false);
        return module.Run();
    }
    std::vector<std::string> MainLog() {
        // Copies the regular files at the top of the log folder, which leaves out subfolders such
        // as SystemInfo. The result then holds main log lines alone, and counting lines is exact.
        // The texts are read before the temporary copy is removed.
        test::TempDir copy("ktq-mainlog");
        for (const auto& entry :
             std::filesystem::directory_iterator(root_.path() / "Logs" / "Service")) {
            if (entry.is_regular_file()) {
                std::filesystem::copy_file(entry.path(), copy.path() / entry.path().filename());
            }
        }
        return test::ReadLogTexts(copy.path());
    }

    test::TempDir root_{"ktq-mgrroot"};
    Journal journal_;
};

// A stop: nothing new starts, KELTO's application ends, what the threads hold
// runs, what memory alone holds is kept, then the CDN library goes.
const Calls kStopOrder = {
    "MessageSendingManager.BeginStop", "MessageReceivingManager.Stop",
    "KeltoMessageSession.EndApplication", "MessageSendingManager.KeepForStop",
    "MessageReceivingManager.KeepForStop", "UninitializeCdn",
};

// Compares the whole journal with one list, so a missing, an extra and a misplaced entry all fail.
// The receiver starts before the sender, and the login session after both, followed by the
// AddHandler step.
TEST_F(ManagerStartupTest, InitializeAndStartRunInTheirOrder) {
    EXPECT_EQ(RunModule(FakeHooks(journal_, root_.path())), 0);
    const Calls start = {
        "Start MessageReceivingManager", "MessageReceivingManager.Start",
        "Start MessageSendingManager", "MessageSendingManager.Start",
        "Start OrganizationManager", "OrganizationManager.Start",
        "Start TaliqLoginSession", "AddHandler",
        "Start CrashReportManager", "Start StatisticSavingManager", "Start TempFileCleaner",
    };
    EXPECT_EQ(journal_.entries(), Concat(Concat(kInitializeOrder, start), kStopOrder));
}

// With the flag set beforehand the managers are all still made and initialized; what falls away
// are the start entries of the sender and the organization manager, trace steps included. The stop
// order is the same as after a full start, so BeginStop and KeepForStop also reach a sender that
// was not started.
TEST_F(ManagerStartupTest, UpgradedStartLeavesSendingAndOrganizationStopped) {
    SetUpgraded();
    EXPECT_EQ(RunModule(FakeHooks(journal_, root_.path())), 0);
    const Calls start = {
        "Start MessageReceivingManager", "MessageReceivingManager.Start",
        "Start TaliqLoginSession", "AddHandler",
        "Start CrashReportManager", "Start StatisticSavingManager", "Start TempFileCleaner",
    };
    EXPECT_EQ(journal_.entries(), Concat(Concat(kInitializeOrder, start), kStopOrder));
}

// One failing manager and the line its failure leaves in the system information. The manager text
// has to equal a name used in FakeHooks, as it picks the fake that fails, the place to cut
// kInitializeOrder and the name of the test.
struct FailureCase {
    const char* manager;
    const char* line;
};

class ManagerFailureTest : public ManagerStartupTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ManagerFailureTest, FailingInitializeEndsTheStartUp) {
    const auto& c = GetParam();
    // Made directly and not through RunModule, whose stop hangs on a start step that a failed
    // start-up does not reach. ServiceMain returns by itself here, without OnStop.
    CTaliqServiceModule module(FakeHooks(journal_, root_.path(), c.manager));
    module.ServiceMain();
    EXPECT_EQ(module.exit_code(), kEFail);
    // The process status for 0x80004005 is 5, which is also the lowest byte of that code.
    EXPECT_EQ(ExitStatusFromCode(module.exit_code()), 5);

    // The order up to the failing call, then only the CDN library's shut-down.
    const auto entries = journal_.entries();
    const std::string failing_call =
        std::string(c.manager) + (std::string(c.manager) == "TaliqLoginSession"
                                      ? std::string()
                                      : std::string(".Initialize"));
    // The login session fails in the trace hook, so its last entry is the trace step. For the
    // others it is the fake's own call, for example "CdnManager.Initialize".
    const std::string last = std::string(c.manager) == "TaliqLoginSession"
                                  ? "Initialize TaliqLoginSession"
                                  : failing_call;
    auto end = std::find(kInitializeOrder.begin(), kInitializeOrder.end(), last);
    // Guards the end + 1 below, which would run past the list if the entry were not found.
    ASSERT_NE(end, kInitializeOrder.end());
    // The failing entry itself is kept. For CdnManager it is the ninth in the list, so nine
    // entries are expected and then UninitializeCdn. For TaliqLoginSession it is the fifth, and
    // UninitializeCdn follows although no CDN manager has been made yet.
    EXPECT_EQ(entries, Concat(Calls(kInitializeOrder.begin(), end + 1), {"UninitializeCdn"}));

    const auto info = test::ReadLogTexts(root_.path() / "Logs" / "Service" / "SystemInfo");
    // The failure line has to be the last one in the system information: nothing more is written
    // there once the start-up has given up.
    EXPECT_EQ(info.back(), c.line);
    const auto log = MainLog();
    // Even a failed start ends with the ordinary closing lines in the main log, with the exit code
    // in hexadecimal.
    EXPECT_NE(std::find(log.begin(), log.end(), "Uninitialize."), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Exit code: 0x80004005."), log.end());
}

// The last argument names each test after its manager. GoogleTest wants such names unique and made
// of letters and digits, so a case added here needs a manager text that meets this.
INSTANTIATE_TEST_SUITE_P(
    EveryExaminedManager, ManagerFailureTest,
    ::testing::Values(
        FailureCase{"TaliqLoginSession", "Initialize login session failed."},
        FailureCase{"CdnManager", "Initialize cdn manager failed."},
        FailureCase{"TaliqListener", "Initialize Taliq listener failed."},
        FailureCase{"FileSendingManager", "Initialize file sender failed."},
        FailureCase{"FileReceivingManager", "Initialize file receiving manager failed."},
        FailureCase{"DatabaseMonitor", "Initialize database monitor failed."},
        FailureCase{"OrganizationManager", "Initialize organization manager failed."},
        FailureCase{"MessageSendingManager", "Initialize message sending manager failed."},
        FailureCase{"MessageReceivingManager", "Initialize message receiving manager failed."}),
    [](const auto& info) { return std::string(info.param.manager); });

// Only what the UIThread tasks do, after the start-up's own entries.
Calls After(const Calls& entries, const std::string& marker) {
    // Cuts at the first match and leaves the marker out: for "a", "m", "b" and marker "m" the
    // result is "b". A marker that is not there gives an empty list, which cannot pass for the
    // expected ones, since they all contain kStopOrder.
    auto it = std::find(entries.begin(), entries.end(), marker);
    return it == entries.end() ? Calls{} : Calls(it + 1, entries.end());
}

// Calls Restart twice, first with both managers running and then after StopForUpgrade has stopped
// them. The first call may do no more than ask for the upload; the second has to start the sender
// and the organization manager, in that order, and then ask for the upload again.
TEST_F(ManagerStartupTest, RestartReloadsAndRestartsOnlyStoppedManagers) {
    // Values other than 0, so that the reset to 0 checked at the end is a visible change.
    logic::ConfigManager(config_dir()).SetLastDepartmentVersion(7);
    logic::ConfigManager(config_dir()).SetLastUserVersion(8);
    std::string session_key;
    EXPECT_EQ(RunModule(FakeHooks(journal_, root_.path()),
                        [&](CTaliqServiceModule& module) {
                            // The wizard logged in afresh.
                            logic::ConfigManager(config_dir())
                                .SetLoginCredentials(5151, "wizard-skey", "r2");
                            // The markers split the journal. Since the first Upload stands before
                            // the second marker, Restart has done its work by the time it returns.
                            journal_.Add("-- both running");
                            module.Restart();
                            journal_.Add("-- after upgrade stop");
                            module.StopForUpgrade();
                            module.Restart();
                            // Read inside the task because the module is gone once RunModule
                            // returns.
                            session_key = module.cgi_session()->GetSessionKey();
                        }),
              0);
    EXPECT_EQ(After(journal_.entries(), "-- both running"),
              Concat({"OrganizationManager.Upload", "-- after upgrade stop",
                      "MessageSendingManager.Stop", "OrganizationManager.Stop",
                      "MessageSendingManager.Start", "OrganizationManager.Start",
                      "OrganizationManager.Upload"},
                     kStopOrder));
    // The start-up ran with "stored-skey", so this shows that a restart takes over credentials
    // written to the configuration while the module was running.
    EXPECT_EQ(session_key, "wizard-skey");
    // A new manager on the same folder, so the versions are read from what the module left behind.
    logic::ConfigManager config(config_dir());
    EXPECT_EQ(config.GetLastDepartmentVersion(), 0);
    EXPECT_EQ(config.GetLastUserVersion(), 0);
    const auto log = MainLog();
    // One line for two calls of Restart: the first found the manager running and logged nothing
    // about it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Restart message sending manager."), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Restart organization manager."), 1);
}

// The counterpart of the test before: the same stop and restart, but with the upgrade flag set in
// between. Both managers then stay stopped, and the upload is the one call that Restart still
// makes.
TEST_F(ManagerStartupTest, RestartAfterTheUpgradeOnlyAsksForTheUpload) {
    EXPECT_EQ(RunModule(FakeHooks(journal_, root_.path()),
                        [&](CTaliqServiceModule& module) {
                            // Set after the start-up, so that ran as a normal one and both
                            // managers were started. Setting it earlier would leave nothing for
                            // StopForUpgrade to stop.
                            SetUpgraded();
                            journal_.Add("-- upgraded");
                            module.StopForUpgrade();
                            module.Restart();
                        }),
              0);
    EXPECT_EQ(After(journal_.entries(), "-- upgraded"),
              Concat({"MessageSendingManager.Stop", "OrganizationManager.Stop",
                      "OrganizationManager.Upload"},
                     kStopOrder));
    const auto log = MainLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Restart message sending manager."), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Restart organization manager."), 0);
}

// Hands messages straight to the module and looks at the result right after each call, with no
// turn of the loop in between, which is what "at once" means here.
TEST_F(ManagerStartupTest, StartUpAndHostSwitchTakeEffectAtOnce) {
    std::vector<bool> announced;
    std::vector<bool> test_hosts;
    EXPECT_EQ(RunModule(FakeHooks(journal_, root_.path()),
                        [&](CTaliqServiceModule& module) {
                            auto state = network::NetworkState::Instance();
                            // Set to false first; otherwise a state that was already connected
                            // would hide that the message did nothing.
                            state->SetConnected(false);
                            module.OnInterprocessMessage({base::PluginStartUp, 7});
                            announced.push_back(state->IsConnected());
                            // The value 1 chooses the test host, and 0, 2 and -1 each choose the
                            // normal one. A 1 stands before each of them, so each has a switch
                            // back to show, which gives true, false, true, false, true, false.
                            for (std::int32_t parameter : {1, 0, 1, 2, 1, -1}) {
                                module.OnInterprocessMessage({base::SwitchCgiDomain, parameter});
                                test_hosts.push_back(
                                    module.cgi_session()->BuildCgiUrl("tq_login").find("://test.") !=
                                    std::string::npos);
                            }
                            // Nothing of the others reaches a manager.
                            journal_.Add("-- ignored");
                            // None of these ids may reach a manager or leave a "Receive " line, so
                            // after the marker the journal holds the stop order and nothing else.
                            for (std::int32_t id : {0, 1, 8, 9, 11, 12, -3}) {
                                module.OnInterprocessMessage({id, 1});
                            }
                        }),
              0);
    EXPECT_EQ(announced, std::vector<bool>{true});
    EXPECT_EQ(test_hosts, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(After(journal_.entries(), "-- ignored"), kStopOrder);
    const auto log = MainLog();
    // Seven lines: one for the start-up message and six for the host switches. The rfind with
    // position 0 tests whether a line begins with the text.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.rfind("Receive ", 0) == 0; }),
              7);
    // The parameter -1 is logged as an unsigned 32-bit number, 2^32 - 1 = 4294967295.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Receive switch cgi domain notification. Data: 4294967295."),
              1);
}

class KeltoVersionTest : public ManagerStartupTest,
                         public ::testing::WithParamInterface<bool> {};

// The version line has to be the very first in the system information when the hook gives an
// answer. Without one it is left out altogether, and the client key line moves to the front.
TEST_P(KeltoVersionTest, VersionLineStandsFirstWhenTheSdkAnswers) {
    const bool with_sdk = GetParam();
    auto hooks = FakeHooks(journal_, root_.path());
    // Replaces the query by a fixed answer, so the test does not depend on an installed SDK. The
    // refusal argument is left untouched in both cases.
    hooks.kelto_server_version = [with_sdk](std::optional<base::ThreadRefusal>&) {
        return with_sdk ? std::optional<std::string>("7.2.1") : std::nullopt;
    };
    EXPECT_EQ(RunModule(hooks), 0);
    const auto info = test::ReadLogTexts(root_.path() / "Logs" / "Service" / "SystemInfo");
    ASSERT_FALSE(info.empty());
    // Counts the lines as well as looking at the first, so a version line written twice or further
    // down fails too. The spelling "Sever" is part of the logged text and has to match it.
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string& line) {
                                return line.rfind("KELTO Sever Version: ", 0) == 0;
                            }),
              with_sdk ? 1 : 0);
    if (with_sdk) {
        EXPECT_EQ(info.front(), "KELTO Sever Version: 7.2.1");
    } else {
        EXPECT_EQ(info.front().rfind("Client Key: ", 0), 0u) << info.front();
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSdk, KeltoVersionTest, ::testing::Bool());

}  // namespace
}  // namespace taliq::service
