/*
 * Runs the whole service module in a temporary folder and checks what it leaves behind: reported
 * states, events, exit codes and log lines. A Recorder plugged into the module's hooks collects
 * the reports. ServiceMain and Run hold the calling thread until the module has ended, so a test
 * sends its controls from a second thread, which first waits for the running state, or from the
 * trace hook during the start-up. The results are compared after the module has returned and such
 * a thread has been joined. One test stands apart and compares configuration keys without starting
 * a module.
 */
#include "service/program/service_module.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/config/static_config.h"
#include "common/base/proxy/proxy_config.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "common/network/cgi_session.h"
#include "common/network/network_settings.h"
#include "platform/service_control/control_signals.h"
#include "service/app/bridge_journal.h"
#include "service/app/bridge_periods.h"
#include "service/config/config_manager.h"
#include "service/logupload/log_upload_form.h"
#include "service/message/gap/gap_session_codec.h"
#include "service/program/registration.h"
#include "service/statistic/statistic_manager.h"
#include "support/log_capture.h"
#include "support/service_log.h"
#include "support/temp_dir.h"

namespace taliq::service {
namespace {

using test::Contains;
using test::HasLineStartingWith;
using test::ExpectEndsWithUninitialize;

using platform::ServiceRunState;

// Records what the module reports, and lets a test wait for a state.
class Recorder {
public:
    // The hooks point back to this object, so the Recorder has to outlive the module that gets
    // them. The root folder is left for the test to set.
    ServiceModuleHooks Hooks() {
        ServiceModuleHooks hooks;
        hooks.report_status = [this](const platform::ServiceStatus& status) {
            std::lock_guard<std::mutex> lock(mutex_);
            states_.push_back(status.state);
            codes_.push_back(status.exit_code);
            // Wakes a test thread in WaitForState, which then looks through the list again.
            changed_.notify_all();
        };
        hooks.write_event = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(text);
        };
        return hooks;
    }
    // Searches all states reported so far, not just the latest, so a state that came and went
    // before the call still counts and the wait returns at once. There is no time limit: wait only
    // for a state the run is sure to report.
    void WaitForState(ServiceRunState state) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return std::find(states_.begin(), states_.end(), state) != states_.end();
        });
    }
    std::vector<ServiceRunState> states() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::vector<std::uint32_t> codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServiceRunState> states_;
    // Grows together with states_, one code for each report, so equal positions belong to the same
    // status. The tests read the last one, which goes with the stopped state.
    std::vector<std::uint32_t> codes_;
    std::vector<std::string> events_;
};

// The main category's lines (the files directly in the log folder).
std::vector<std::string> MainLog(const std::filesystem::path& root) {
    // Copying the regular files alone leaves out subfolders such as SystemInfo, whose lines would
    // otherwise mix with those of the main log.
    test::TempDir copy("ktq-mainlog");
    for (const auto& entry : std::filesystem::directory_iterator(root / "Logs" / "Service")) {
        if (entry.is_regular_file()) {
            std::filesystem::copy_file(entry.path(), copy.path() / entry.path().filename());
        }
    }
    return test::ReadLogTexts(copy.path());
}

// Everything else comes from the null class; the false result of Initialize is enough to end the
// start-up.
class FailingMonitor : public logic::NullDatabaseMonitor {
public:
    bool Initialize() override { return false; }
};

class ServiceModuleTest : public ::testing::Test {
protected:
    // The login the module starts goes nowhere: every Taliq host is a closed
    // loopback port.
    void SetUp() override {
        // Comes first, because both the static configuration and the stored credentials are
        // written into this folder.
        std::filesystem::create_directories(root_.path() / "config");
        test::WriteFile(root_.path() / "config" / "StaticConfig",
                        "ConnectTo cgi.taliq.com:443:127.0.0.1:9,proxycgi.taliq.com:443:127.0.0.1:9,"
                        "test.cgi.taliq.com:8080:127.0.0.1:9,logcollect.taliq.com:443:127.0.0.1:9\n");
        // Stored credentials: the login session needs no request.
        logic::ConfigManager(root_.path() / "config").SetLoginCredentials(4242, "stored-skey", "r");
    }

    test::TempDir root_{"ktq-svcroot"};
    Recorder recorder_;
};

// Every key the code reads is one the static configuration knows, so a file
// that sets it is never logged as unknown at start.
TEST(StaticConfigKeys, EveryKeyTheCodeReadsIsKnown) {
    std::set<std::string> known;
    for (const base::StaticConfigKey& key : base::KnownStaticConfigKeys()) {
        known.insert(key.name);
    }
    // A key that the code newly reads has to be added to this list as well as to the known keys.
    // The check goes one way: a known key that is missing here does not fail.
    for (const char* key :
         {base::ProxyConfig::kHostKey, base::ProxyConfig::kPortKey, base::ProxyConfig::kUserNameKey,
          base::ProxyConfig::kPasswordKey, network::kConnectToKey, network::kCaBundleMd5Key,
          network::kCgiHostKey, network::kProxyCgiHostKey, network::kCgiStallTimeKey, platform::kelto::kKeltoConnectToKey,
          platform::kelto::kKeltoCallTimeoutKey, logic::kStatisticHostKey,
          logic::kStatisticFirstUploadDelayKey, logic::kLogCollectionHostKey,
          gap::kGapStartKeyKey, gap::kGapServerPublicKeyKey, kKeltoRestartDelayKey,
          kMessageCacheAgeKey, kMessageCachePruneKey, kSendTickKey, kSlowAttemptKey,
          kSendRetryFirstKey, kSendRetryLongestKey, kReceiveRetryFirstKey, kReceiveRetryLongestKey,
          kFetchPeriodKey, kLoneFailureSpacingKey, kSendNegativeRetryLimitKey, kGapConnectPauseKey, kGapWakeIntervalKey, kGapMaxRefusedPauseKey,
          kGapBindRetryKey, kMessageJournalMaxItemsKey, kMessageJournalKey, kMessageJournalReserveKey}) {
        EXPECT_TRUE(known.count(key)) << key;
    }
}

TEST_F(ServiceModuleTest, ServiceStatesRunThroughToStoppedOnStop) {
    auto hooks = recorder_.Hooks();
    hooks.root = root_.path();
    CTaliqServiceModule module(hooks);
    // Controls come from another thread, as from the signal watcher.
    std::thread controls([&] {
        recorder_.WaitForState(ServiceRunState::kRunning);
        module.Handler(platform::kServiceControlStop);
    });
    module.ServiceMain();
    controls.join();

    // The exact list, so a state reported twice or left out fails too.
    EXPECT_EQ(recorder_.states(),
              (std::vector<ServiceRunState>{ServiceRunState::kStartPending, ServiceRunState::kRunning,
                                         ServiceRunState::kStopPending, ServiceRunState::kStopped}));
    EXPECT_EQ(recorder_.codes().back(), 0u);
    EXPECT_EQ(recorder_.events(),
              (std::vector<std::string>{"Service started/resumed", "Service stopped"}));
    const auto log = MainLog(root_.path());
    EXPECT_TRUE(Contains(log, "OnStop"));
    ExpectEndsWithUninitialize(log);
}

// Sends three kinds of control that must leave the service running: ones that do nothing, unknown
// ones and the hang-up. The state is noted after each kind, and the shutdown at the end lets
// ServiceMain return.
TEST_F(ServiceModuleTest, ControlsThatDoNothingAndUnknownControls) {
    auto hooks = recorder_.Hooks();
    hooks.root = root_.path();
    CTaliqServiceModule module(hooks);
    std::vector<ServiceRunState> states_seen;
    std::thread controls([&] {
        recorder_.WaitForState(ServiceRunState::kRunning);
        for (std::uint32_t control : {2u, 3u, 4u}) {
            module.Handler(control);
        }
        states_seen.push_back(module.state());
        // Four controls the module does not know. Each writes one "Bad service request" event,
        // which gives the 4 counted below; the controls 2, 3 and 4 above must not add to it.
        for (std::uint32_t control : {0u, 6u, platform::kServiceControlUser, 0xFFFFFFFFu}) {
            module.Handler(control);
        }
        states_seen.push_back(module.state());
        module.Handler(platform::kServiceControlHangUp);
        states_seen.push_back(module.state());
        module.Handler(platform::kServiceControlShutdown);
    });
    module.ServiceMain();
    controls.join();
    // The control thread filled this list without a lock, which holds because it is read after the
    // join.
    EXPECT_EQ(states_seen, (std::vector<ServiceRunState>{ServiceRunState::kRunning, ServiceRunState::kRunning,
                                                         ServiceRunState::kRunning}));

    const auto events = recorder_.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "Bad service request"), 4);
    const auto log = MainLog(root_.path());
    EXPECT_TRUE(Contains(log, "SIGHUP received, ignored."));
    auto shutdown = std::find(log.begin(), log.end(), "OnShutdown");
    // Needed before the next search, which starts at this position: OnStop has to come after
    // OnShutdown and not just somewhere in the log.
    ASSERT_NE(shutdown, log.end());
    // Other threads may log in between.
    EXPECT_NE(std::find(shutdown, log.end(), "OnStop"), log.end());
}

TEST_F(ServiceModuleTest, StopDuringInitializeEndsTheLoopAtOnce) {
    auto hooks = recorder_.Hooks();
    hooks.root = root_.path();
    CTaliqServiceModule* self = nullptr;
    bool started = false;
    hooks.trace = [&](const std::string& step) {
        // Sends the stop from inside the start-up, before the loop has begun to run. The module
        // has to remember it until then.
        if (step == "Initialize CdnManager") {
            self->Handler(platform::kServiceControlStop);
        }
        if (step == "Start TempFileCleaner") {
            started = true;
        }
        // True lets the start-up go on, so the stop is the sole reason for the early end.
        return true;
    };
    CTaliqServiceModule module(hooks);
    self = &module;
    module.ServiceMain();  // returns only because the loop ended

    // The stop does not cut the start-up short: the steps up to the last start still run, and the
    // loop ends as soon as it is entered. The running state and the event "Service
    // started/resumed" are left out, and the exit code is 0, as this counts as a normal end.
    EXPECT_TRUE(started);
    EXPECT_EQ(recorder_.states(),
              (std::vector<ServiceRunState>{ServiceRunState::kStartPending, ServiceRunState::kStopPending,
                                         ServiceRunState::kStopped}));
    EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"Service stopped"}));
    EXPECT_EQ(module.exit_code(), 0);
    EXPECT_TRUE(Contains(MainLog(root_.path()), "Uninitialize."));
}

TEST_F(ServiceModuleTest, FailedInitializeSkipsStartAndTheLoop) {
    auto hooks = recorder_.Hooks();
    hooks.root = root_.path();
    bool started = false;
    // Replaces one manager in the middle of the initialization; the other makers stay as the hooks
    // have them.
    hooks.managers.make_database_monitor = [] { return std::make_shared<FailingMonitor>(); };
    hooks.trace = [&](const std::string& step) {
        // Stays true once a step beginning with "Start " has been seen, whichever manager it
        // belongs to.
        started = started || step.rfind("Start ", 0) == 0;
        return true;
    };
    CTaliqServiceModule module(hooks);
    module.ServiceMain();

    EXPECT_FALSE(started);
    // Goes straight from start pending to stopped. Stop pending belongs to a requested stop, and
    // none was made.
    EXPECT_EQ(recorder_.states(),
              (std::vector<ServiceRunState>{ServiceRunState::kStartPending, ServiceRunState::kStopped}));
    EXPECT_EQ(recorder_.codes().back(), 0x80004005u);
    // The same code in its signed form; the status above carries it as the unsigned 0x80004005.
    EXPECT_EQ(module.exit_code(), kEFail);
    EXPECT_EQ(ExitStatusFromCode(module.exit_code()), 5);
    EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"Service stopped"}));
    const auto log = MainLog(root_.path());
    ExpectEndsWithUninitialize(log);
    // OnStop would end a loop, and after a failed initialization none has been entered.
    EXPECT_FALSE(Contains(log, "OnStop"));
}

// A folder the service cannot make (a file stands in its place) ends the start
// at once: one line on standard error names it, the status ends stopped with
// the exit code, and nothing is thrown.
TEST_F(ServiceModuleTest, AFolderThatCannotBeMadeEndsTheStartWithALineNamingIt) {
    for (const char* blocked : {"Logs", "config", "temp", "dump"}) {
        SCOPED_TRACE(blocked);
        // Each round gets a root and a recorder of its own instead of the fixture's. SetUp has
        // already made a config folder there, so that name could not be taken by a file.
        test::TempDir root;
        test::WriteFile(root.path() / blocked, "a file where a folder should be");
        Recorder recorder;
        auto hooks = recorder.Hooks();
        hooks.root = root.path();
        CTaliqServiceModule module(hooks);
        ::testing::internal::CaptureStderr();
        // The capture encloses the run alone, so the text compared below is what the module itself
        // wrote.
        module.ServiceMain();
        const std::string told = ::testing::internal::GetCapturedStderr();
        // The module makes the nested folder Logs/Service, so a file named "Logs" blocks that one
        // and the line names the longer path. The other three are named as they are.
        const auto folder =
            std::string(blocked) == "Logs" ? root.path() / "Logs" / "Service" : root.path() / blocked;
        // Compares the beginning up to the colon. The reason that follows comes from the system
        // and may differ.
        EXPECT_EQ(told.rfind("KeltoTaliqService cannot write its folder " + folder.string() + ": ", 0),
                  0u)
            << told;
        EXPECT_EQ(recorder.states(),
                  (std::vector<ServiceRunState>{ServiceRunState::kStartPending,
                                                ServiceRunState::kStopped}));
        EXPECT_EQ(recorder.codes().back(), 0x80004005u);
        EXPECT_NE(ExitStatusFromCode(module.exit_code()), 0);
    }
}

TEST_F(ServiceModuleTest, InitializeWritesVersionAndSystemInformation) {
    // The value after the colon has 21 characters, not counting the line end. The log may show its
    // first four and that length, hence "secr***(21)" below.
    test::WriteFile(root_.path() / "config" / logic::kClientKeyFileName,
                    "client_key:secret-client-key-123\r\n");

    auto hooks = recorder_.Hooks();
    hooks.root = root_.path();
    CTaliqServiceModule* self = nullptr;
    hooks.trace = [&](const std::string& step) {
        // Asks for the stop on the last start step, so the loop finds it waiting and Run returns
        // without a second thread.
        if (step == "Start TempFileCleaner") {
            self->OnStop();
        }
        return true;
    };
    CTaliqServiceModule module(hooks);
    self = &module;
    module.set_service_mode(false);
    EXPECT_EQ(module.Run(), 0);

    // The cgi session carries the stored credentials.
    EXPECT_EQ(module.cgi_session()->GetSessionKey(), "stored-skey");
    const auto log = MainLog(root_.path());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(HasLineStartingWith(log, "Initialize. Version: "));
    ExpectEndsWithUninitialize(log);
    const auto info = test::ReadLogTexts(root_.path() / "Logs" / "Service" / "SystemInfo");
    std::vector<std::string> prefixes;
    for (const auto& line : info) {
        // Keeps the text before the first colon, or the whole line if it has none, so the entries
        // can be checked without their values, which depend on the machine.
        prefixes.push_back(line.substr(0, line.find(':')));
        // Checked on each line of the system information, so the full key must not turn up in any
        // other entry either.
        EXPECT_EQ(line.find("secret-client-key"), std::string::npos) << line;
    }
    EXPECT_TRUE(Contains(info, "Client Key: secr***(21)"));
    EXPECT_TRUE(Contains(info, "Vid: 4242"));
    // The space at the end of "System Services " is part of the logged text before the colon.
    for (const char* prefix : {"Application Version", "Operation System Version", "System Disk",
                               "System Services "}) {
        EXPECT_TRUE(Contains(prefixes, prefix)) << prefix;
    }
    // A local server reports no status.
    EXPECT_TRUE(recorder_.states().empty());
}

}  // namespace
}  // namespace taliq::service
