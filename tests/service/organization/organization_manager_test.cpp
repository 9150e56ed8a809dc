/*
 * Tests how the organisation manager turns triggers into upload rounds and tells the wizard the
 * outcome. A test scripts the peer's answers, triggers an upload by hand, by a database change or
 * through the periodic check, waits on finished_uploads, and then compares passes, wizard messages
 * and log lines. The uploads run on the LogicThread while the test watches from its own, so
 * waiting or draining comes before the checks. One round may hold several passes: a first try and
 * up to three retries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "common/base/ipc/interprocess_message_source.h"
#include "service/organization/organization_fixture.h"
#include "service/organization/orgsync/organization_manager.h"
#include "support/wizard_end.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
using base::InterprocessMessage;
using test::Department;
using test::User;

// The channel keeps order: once this arrives, everything sent before it has.
constexpr std::int32_t kSentinel = 99;

// The two differ in the second field alone, 0 for success and 1 for failure, so comparing whole
// messages checks the outcome as well as the id.
const InterprocessMessage kSucceeded{base::SyncOrganizationFinished, 0};
const InterprocessMessage kFailed{base::SyncOrganizationFinished, 1};

// The counters live outside the fakes because the factories hand the fakes to the manager and the
// test keeps no pointer to them. They are atomic because a fake may be called on another thread
// than the one that reads the count.
struct PresenceCalls {
    std::atomic<int> monitor_starts{0};
    std::atomic<int> online_starts{0};
    std::atomic<int> online_stops{0};
    std::atomic<int> manager_starts{0};
    std::atomic<bool> manager_got_monitor{false};
};

class RecordingActivatedAccounts : public logic::NullActivatedAccountMonitor {
public:
    explicit RecordingActivatedAccounts(PresenceCalls& calls) : calls_(calls) {}
    void Start() override { ++calls_.monitor_starts; }

private:
    PresenceCalls& calls_;
};

class RecordingOnlineStatusMonitor : public logic::OnlineStatusMonitorInterface {
public:
    explicit RecordingOnlineStatusMonitor(PresenceCalls& calls) : calls_(calls) {}
    void Start() override { ++calls_.online_starts; }
    void Stop() override { ++calls_.online_stops; }

private:
    PresenceCalls& calls_;
};

class RecordingOnlineStatusManager : public logic::OnlineStatusManagerInterface {
public:
    explicit RecordingOnlineStatusManager(PresenceCalls& calls) : calls_(calls) {}
    // Keeps the monitor for Start, which uses it without a check, so Initialize with a monitor has
    // to come first.
    bool Initialize(const std::shared_ptr<logic::ActivatedAccountMonitorInterface>& monitor) override {
        monitor_ = monitor;
        calls_.manager_got_monitor = monitor != nullptr;
        return true;
    }
    void Start() override {
        ++calls_.manager_starts;
        monitor_->Start();
    }

private:
    PresenceCalls& calls_;
    std::shared_ptr<logic::ActivatedAccountMonitorInterface> monitor_;
};

// Puts the real manager between the fake database and a real channel to the wizard. The usual
// order in a test is MakeManager, StartManager, then a trigger; a trigger before the start is
// refused.
class OrganizationManagerTest : public test::LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        StoreCredentials(peer_.cgi().account().vid, peer_.cgi().IssueSessionKey(),
                         peer_.cgi().account().refresh_token);
        // One department and one user at versions 3 and 4. The first pass finds no stored versions
        // and therefore uploads; later checks for 3 and 4 refer to these numbers.
        database_->Set({Department(1, 0, u"总部")}, {User(1, u"alice", u"Alice", {1})}, 3, 4);
        service_end_ = std::make_shared<base::InterprocessMessageSource>(
            base::kInterprocessChannelName, true, Threads()->logic_thread);
    }

    void TearDown() override {
        // The order matters: stop first so that no new round begins, drain the work already
        // queued, and then let go of the manager, its login session and the channel it sends
        // through. manager_ is still null if the set-up failed early.
        if (manager_) {
            manager_->Stop();
        }
        Drain();
        manager_.reset();
        login_session_.reset();
        service_end_.reset();
        LoginFixture::TearDown();
    }

    logic::OrganizationManagerOptions Options() {
        logic::OrganizationManagerOptions options;
        options.organization_folder = config_dir();
        // An hour keeps the periodic check out of a test's running time, so it adds no passes of
        // its own. The one test about the check shortens it to 20 ms.
        options.stale_check_period = std::chrono::hours(1);
        logic::AvatarManagerOptions avatar;
        // The avatar manager is still started, as its log line shows, but its first run lies an
        // hour ahead and cannot add requests to those the tests count.
        avatar.first_run_delay = std::chrono::hours(1);
        avatar.uploader_paths.work_folder = dir_.path() / "temp" / "Avatars";
        avatar.uploader_paths.times_file = config_dir() / "AvatarUploadTimes";
        avatar.uploader_paths.photo_folder = dir_.path() / "photos";
        options.avatar = avatar;
        // The factories capture this because the fakes write into presence_. The fixture therefore
        // has to outlive the manager and the fakes it holds.
        options.presence.make_activated_account_monitor =
            [this](const std::shared_ptr<network::CgiSession>&) {
                return std::make_shared<RecordingActivatedAccounts>(presence_);
            };
        options.presence.make_online_status_monitor =
            [this](const std::shared_ptr<network::CgiSession>&) {
                return std::make_shared<RecordingOnlineStatusMonitor>(presence_);
            };
        options.presence.make_online_status_manager = [this] {
            return std::make_shared<RecordingOnlineStatusManager>(presence_);
        };
        return options;
    }

    // Returns void because ASSERT_TRUE can only be used in such functions. The manager is left in
    // manager_, initialised but not yet started.
    void MakeManager(logic::OrganizationManagerOptions options) {
        login_session_ = MakeLoginSession();
        manager_ = std::make_shared<logic::OrganizationManager>(std::move(options));
        ASSERT_TRUE(manager_->Initialize(login_session_, cgi_session_, config_, database_, nullptr,
                                         service_end_));
    }
    void MakeManager() { MakeManager(Options()); }

    void StartManager() {
        manager_->Start();
        // The manager need not be running yet when Start returns, and a trigger that comes too
        // early is refused with a log line.
        ASSERT_TRUE(test::WaitUntil([&] { return manager_->IsRunning(); }));
    }

    // Waits until `count` uploads have ended.
    void WaitForUploads(int count) {
        // The count is the total since the manager was made, not the number of new rounds.
        // Comparing with >= lets a round that ended before the wait began count too.
        ASSERT_TRUE(test::WaitUntil([&] { return manager_->finished_uploads() >= count; }))
            << manager_->finished_uploads();
    }

    // What the wizard received so far (sentinels left out), once a new
    // sentinel sent now has arrived.
    std::vector<InterprocessMessage> WizardMessages() {
        // The rising number makes this sentinel unlike the earlier ones. They stay in the wizard's
        // history, so with a constant number an old one would end the wait too soon.
        const InterprocessMessage sentinel{kSentinel, ++sentinels_};
        service_end_->SendMessage(sentinel);
        std::vector<InterprocessMessage> messages;
        bool arrived = false;
        for (const auto& message : wizard_.MessagesUntil(sentinel)) {
            arrived = arrived || message == sentinel;
            if (message.id != kSentinel) {
                messages.push_back(message);
            }
        }
        // Without the sentinel the list may be cut short, and a check for no messages would then
        // pass for the wrong reason.
        EXPECT_TRUE(arrived);
        return messages;
    }

    bool FilesGone() {
        return !fs::exists(config_dir() / "Department.csv") && !fs::exists(config_dir() / "User.csv");
    }

    test::WizardEnd wizard_;
    std::shared_ptr<base::InterprocessMessageSource> service_end_;
    std::shared_ptr<test::FakeDatabaseMonitor> database_ =
        std::make_shared<test::FakeDatabaseMonitor>();
    PresenceCalls presence_;
    std::int32_t sentinels_ = 0;
    std::shared_ptr<logic::TaliqLoginSession> login_session_;
    std::shared_ptr<logic::OrganizationManager> manager_;
};

// Upload and FireChanged are refused once each, hence the two lines. The second also shows that
// the manager listens to the database from Initialize on, before any Start.
TEST_F(OrganizationManagerTest, StoppedManagerOnlySaysNotRunning) {
    MakeManager();
    manager_->Upload();
    database_->FireChanged();
    Drain();
    EXPECT_TRUE(WizardMessages().empty());
    EXPECT_TRUE(peer_.cgi().Records().empty());
    EXPECT_EQ(manager_->passes(), 0);
    const auto lines = log_.Texts();
    EXPECT_EQ(test::CountLines(lines, "[OrganizationManager] Not running, don't upload organization."),
              2u);
    EXPECT_FALSE(test::ContainsText(lines, "[OrganizationUploader]"));
}

// The cases run one after another on one manager, so stored versions and finished rounds carry
// over. The first stores 3 and 4; the second then finds nothing new and still reports success. In
// the fourth, the first try and three retries fail, which makes four passes but one message.
TEST_F(OrganizationManagerTest, OutcomesReachTheWizardAfterTheRetries) {
    const std::string upload = peer::kUploadCgi;
    struct Case {
        std::string name;
        // Scripted answers of the department file upload, in order.
        std::vector<peer::CgiAnswer> uploads;
        std::int32_t department_version, user_version;
        int passes;
        std::size_t retry_lines;
        InterprocessMessage message;
    };
    const std::vector<Case> cases = {
        {"success at once", {}, 3, 4, 1, 0, kSucceeded},
        {"versions unchanged after that", {}, 3, 4, 1, 0, kSucceeded},
        {"one failure, then success", {peer::CgiAnswer::Status(500)}, 5, 6, 2, 1, kSucceeded},
        {"four failures",
         {peer::CgiAnswer::Status(500), peer::CgiAnswer::Status(502), peer::CgiAnswer::Code(-1),
          peer::CgiAnswer::Status(500)},
         7, 8, 4, 3, kFailed},
        {"no data version yet: four passes at once", {}, 0, 0, 4, 3, kFailed},
    };
    MakeManager();
    StartManager();
    int finished = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int passes_before = manager_->passes();
        // A failed pass ends at its department file and so uses up one scripted answer: four
        // answers fail four passes. Once they are used up, the upload goes through.
        for (const auto& answer : c.uploads) {
            peer_.cgi().Script(upload, answer);
        }
        // New numbers make the manager upload again: with 3 and 4 stored, 5 and 6 count as a
        // change. Two zeros mean that there is no data version, which fails without any upload.
        database_->SetVersions(c.department_version, c.user_version);
        manager_->Upload();
        // Grows by one per case even when the case takes four passes, because retries belong to
        // the same round.
        WaitForUploads(++finished);
        EXPECT_EQ(manager_->passes() - passes_before, c.passes);
        EXPECT_EQ(WizardMessages().back(), c.message);
        EXPECT_TRUE(FilesGone());
    }
    EXPECT_EQ(WizardMessages(), (std::vector<InterprocessMessage>{kSucceeded, kSucceeded,
                                                                  kSucceeded, kFailed, kFailed}));
    const auto lines = log_.Texts();
    // The five cases give 0 + 0 + 1 + 3 + 3 retries. The last failure of a round logs the exceeded
    // line instead, once in each of the two failed cases.
    EXPECT_EQ(test::CountLines(lines, "[OrganizationManager] Upload organization failed, will retry."),
              7u);
    EXPECT_EQ(test::CountLines(
                  lines, "[OrganizationManager] Upload organization failed, exceeded retry count."),
              2u);
    EXPECT_EQ(test::CountLines(lines, "[OrganizationUploader] Get data version failed."), 4u);
    EXPECT_EQ(test::CountLines(lines, "[OrganizationManager] Upload organization succeeded."), 3u);
}

TEST_F(OrganizationManagerTest, TriggerDuringAPassIsDropped) {
    MakeManager();
    StartManager();
    // Both triggers are queued on the LogicThread before the first pass can
    // have an answer, so the second meets the pass under way.
    auto manager = manager_;
    std::promise<void> posted;
    // Both calls sit in one task, so no other task can run on the LogicThread between them. The
    // reference to posted stays valid because the test waits for it before going on.
    Threads()->logic_thread->Post([manager, &posted] {
        manager->Upload();
        manager->Upload();
        posted.set_value();
    });
    posted.get_future().wait();
    WaitForUploads(1);
    Drain();
    // A second trigger that was queued rather than dropped would show up here as a second pass.
    EXPECT_EQ(manager_->passes(), 1);
    EXPECT_EQ(manager_->dropped_triggers(), 1);
    EXPECT_EQ(WizardMessages(), (std::vector<InterprocessMessage>{kSucceeded}));
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sync_contacts").size(), 1u);
    EXPECT_EQ(test::CountLines(log_.Texts(), "[OrganizationManager] Upload is processing, don't "
                                             "start new upload."),
              1u);
}

TEST_F(OrganizationManagerTest, ExpiredSessionRefreshesTheKeyAndTheNewLoginUploads) {
    MakeManager();
    StartManager();
    // The session expires at the sync, after both files went up. The manager fetches a new key
    // instead of retrying, and the new login brings its own pass: two syncs reach the peer, and
    // the second pass stores versions 3 and 4.
    peer_.cgi().Script("tq_sync_contacts", peer::CgiAnswer::Code(-2));
    manager_->Upload();
    // The expired pass, then the one the refreshed login triggers.
    WaitForUploads(2);
    Drain();
    EXPECT_EQ(manager_->passes(), 2);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_refresh_skey").size(), 1u);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sync_contacts").size(), 2u);
    // No word to the wizard about the expired key; one about the success.
    EXPECT_EQ(WizardMessages(), (std::vector<InterprocessMessage>{kSucceeded}));
    EXPECT_EQ(config_->GetLastDepartmentVersion(), 3);
    EXPECT_EQ(config_->GetLastUserVersion(), 4);
    const auto lines = log_.Texts();
    EXPECT_EQ(test::CountLines(lines, "[OrganizationManager] Login session timeout, relogin."), 1u);
    EXPECT_EQ(test::CountLines(lines, "[OrganizationManager] Upload organization failed, will retry."),
              0u);
}

TEST_F(OrganizationManagerTest, AfterAFailureADatabaseChangeUploadsAgain) {
    MakeManager();
    StartManager();
    // The answer has to stand, because a single 500 would be cured by the first retry. All four
    // passes must fail for the round to end in failure.
    peer_.cgi().ScriptAlways(peer::kUploadCgi, peer::CgiAnswer::Status(500));
    manager_->Upload();
    WaitForUploads(1);
    peer_.cgi().ClearScripts();
    // The versions did not move, but the last upload of them failed.
    database_->FireChanged();
    WaitForUploads(2);
    EXPECT_EQ(WizardMessages(), (std::vector<InterprocessMessage>{kFailed, kSucceeded}));
    EXPECT_EQ(config_->GetLastUserVersion(), 4);
}

TEST_F(OrganizationManagerTest, AfterAFailureThePeriodicCheckUploadsWithoutAChange) {
    auto options = Options();
    options.stale_check_period = std::chrono::milliseconds(20);
    MakeManager(std::move(options));
    StartManager();
    peer_.cgi().ScriptAlways(peer::kUploadCgi, peer::CgiAnswer::Status(500));
    manager_->Upload();
    WaitForUploads(1);
    // Failed rounds may follow each other at the period until the server
    // answers again; then one succeeds and the checks end.
    peer_.cgi().ClearScripts();
    ASSERT_TRUE(test::WaitUntil([&] { return config_->GetLastUserVersion() == 4; }));
    Drain();
    const auto messages = WizardMessages();
    // There must be at least the first failure and the final success. This also keeps
    // messages.back() below from being called on an empty list.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), kSucceeded);
    // How many rounds failed depends on timing, so their number is left open. An earlier success
    // would mean that the checks went on after the versions were stored.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i], kFailed);
    }
    EXPECT_TRUE(test::ContainsText(log_.Texts(), "[OrganizationManager] Organization not uploaded "
                                                 "since the last failure, upload again."));
}

TEST_F(OrganizationManagerTest, StartAndStopReachTheMonitorsAndAnUploadOutlivesAStop) {
    MakeManager();
    EXPECT_TRUE(presence_.manager_got_monitor);
    StartManager();
    Drain();
    EXPECT_EQ(database_->starts(), 1);
    EXPECT_EQ(presence_.online_starts.load(), 1);
    EXPECT_EQ(presence_.manager_starts.load(), 1);
    // The presence manager's fake starts this monitor itself, so a count of 1 also shows that the
    // organisation manager does not start it a second time.
    EXPECT_EQ(presence_.monitor_starts.load(), 1);

    // A stop right behind the trigger lets the pass and its message finish.
    auto manager = manager_;
    // One task holds both calls, so the stop arrives while the pass has begun and its remaining
    // work is still to come.
    Threads()->logic_thread->Post([manager] {
        manager->Upload();
        manager->Stop();
    });
    WaitForUploads(1);
    EXPECT_FALSE(manager_->IsRunning());
    EXPECT_EQ(database_->stops(), 1);
    EXPECT_EQ(presence_.online_stops.load(), 1);
    EXPECT_EQ(WizardMessages(), (std::vector<InterprocessMessage>{kSucceeded}));
    EXPECT_TRUE(FilesGone());
    const auto lines = log_.Texts();
    EXPECT_TRUE(test::Contains(lines, "[OrganizationManager] Start organization manager."));
    EXPECT_TRUE(test::Contains(lines, "[OrganizationManager] Stop organization manager."));
    EXPECT_TRUE(test::Contains(lines, "[AvatarManager] Start."));
}

}  // namespace
}  // namespace taliq
