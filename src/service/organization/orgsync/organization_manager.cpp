/*
 * Decides when the organisation is uploaded and what follows from the result. Triggers from the
 * login session, the database monitor and callers are posted to one thread and meet in DoUpload,
 * which makes an uploader unless one exists; uploader_ being set is the mark of an upload under
 * way. OnUploadFinished then ends the upload, retries it or has the session key refreshed, and
 * ReleaseUploader clears the mark and may arm a timer for a later attempt. Initialize must come
 * before the other calls, since it sets the thread and the components they use.
 */
#include "service/organization/orgsync/organization_manager.h"

#include <boost/asio/steady_timer.hpp>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/thread/thread_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/organization/orgsync/organization_uploader.h"

namespace taliq::logic {

namespace {

// The expired-session answer of the cgi interface.
constexpr std::int32_t kSessionExpired = -2;

// What the wizard is told in message 1.
constexpr std::int32_t kSyncSucceeded = 0;
constexpr std::int32_t kSyncFailed = 1;
constexpr std::int32_t kSyncAuthTypeUnsupported = 2;

}  // namespace

struct OrganizationManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

OrganizationManager::OrganizationManager() : OrganizationManager(OrganizationManagerOptions{}) {}

OrganizationManager::OrganizationManager(OrganizationManagerOptions options)
    : options_(std::move(options)) {}

// Defined where Timer is complete, as the unique_ptr<Timer> member requires for deletion.
OrganizationManager::~OrganizationManager() = default;

bool OrganizationManager::Initialize(
    const std::shared_ptr<TaliqLoginSession>& login_session,
    const std::shared_ptr<network::CgiSession>& cgi_session,
    const std::shared_ptr<ConfigManager>& config_manager,
    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor,
    const std::shared_ptr<StatisticManager>& statistic_manager,
    const std::shared_ptr<base::InterprocessMessageSource>& message_source) {
    cgi_session_ = cgi_session;
    config_manager_ = config_manager;
    message_source_ = message_source;
    login_session_ = login_session;
    // Weak: the login session and the monitor live as long as this manager;
    // a strong hold would make each keep the other alive.
    std::weak_ptr<OrganizationManager> weak = shared_from_this();
    // The listener just posts a step, so it does no upload work on the thread that calls it, and
    // it does nothing once the manager is gone.
    auto upload = [weak] {
        if (auto self = weak.lock()) {
            self->Upload();
        }
    };
    // Without a login session there is no login trigger, and an expired key ends the upload
    // without a refresh.
    if (login_session_) {
        login_session_->AddListener(upload);
    }
    logic_thread_ = options_.logic_thread ? options_.logic_thread
                                          : base::ThreadManager::Instance()->logic_thread;
    // The io service is dereferenced at once, so the thread must already have one when Initialize
    // is called.
    stale_timer_ = std::make_unique<Timer>(*logic_thread_->GetIoService());
    database_monitor_ = database_monitor ? database_monitor : std::make_shared<NullDatabaseMonitor>();
    database_monitor_->AddListener(upload);

    const PresenceFactory& presence = options_.presence;
    activated_account_monitor_ =
        presence.make_activated_account_monitor
            ? presence.make_activated_account_monitor(cgi_session_)
            : std::make_shared<NullActivatedAccountMonitor>();
    online_status_monitor_ = presence.make_online_status_monitor
                                 ? presence.make_online_status_monitor(cgi_session_)
                                 : std::make_shared<NullOnlineStatusMonitor>();
    online_status_manager_ = presence.make_online_status_manager
                                 ? presence.make_online_status_manager()
                                 : std::make_shared<NullOnlineStatusManager>();
    // The activated account monitor has to be made before this call and before the avatar manager,
    // as both receive it.
    online_status_manager_->Initialize(activated_account_monitor_);

    AvatarManagerOptions avatar =
        options_.avatar ? *options_.avatar : DefaultAvatarManagerOptions();
    // A thread chosen in the avatar options is kept; otherwise the avatar manager shares this
    // manager's thread. The change is made to a copy, so options_ stays as given.
    if (!avatar.logic_thread) {
        avatar.logic_thread = logic_thread_;
    }
    avatar_manager_ = std::make_shared<AvatarManager>(std::move(avatar));
    avatar_manager_->Initialize(activated_account_monitor_, database_monitor_, cgi_session_,
                                statistic_manager);
    return true;
}

void OrganizationManager::Post(void (OrganizationManager::*step)()) {
    // The strong pointer keeps the manager alive until the step has run, even if its owner lets go
    // right after the call.
    auto self = shared_from_this();
    logic_thread_->Post([self, step] { (self.get()->*step)(); });
}

void OrganizationManager::Start() {
    Post(&OrganizationManager::DoStart);
}

void OrganizationManager::Stop() {
    Post(&OrganizationManager::DoStop);
}

void OrganizationManager::Upload() {
    Post(&OrganizationManager::DoUpload);
}

void OrganizationManager::DoStart() {
    base::LogRecord() << "[OrganizationManager] Start organization manager.";
    // Set before the components start, so an upload they trigger is not turned away by DoUpload.
    running_.store(true);
    database_monitor_->Start();
    online_status_monitor_->Start();
    online_status_manager_->Start();
    avatar_manager_->Start();
}

void OrganizationManager::DoStop() {
    base::LogRecord() << "[OrganizationManager] Stop organization manager.";
    // A pass under way is not cancelled here. If it ends in failure later, ReleaseUploader sees
    // this flag and arms no timer.
    running_.store(false);
    stale_timer_->timer.cancel();
    database_monitor_->Stop();
    online_status_monitor_->Stop();
}

void OrganizationManager::DoUpload() {
    if (!running_.load()) {
        base::LogRecord() << "[OrganizationManager] Not running, don't upload organization.";
        return;
    }
    // Triggers that arrive during an upload are counted in dropped_triggers_; those turned away
    // above because the manager is not running are not.
    if (uploader_) {
        base::LogRecord() << "[OrganizationManager] Upload is processing, don't start new upload.";
        dropped_triggers_.fetch_add(1);
        return;
    }
    base::LogRecord() << "[OrganizationManager] Begin uploading organization.";
    // This upload takes the place of the pending stale check, and it starts with its full number
    // of retries.
    stale_timer_->timer.cancel();
    retry_count_ = 0;
    uploader_ = std::make_shared<OrganizationUploader>(config_manager_, cgi_session_,
                                                       database_monitor_,
                                                       options_.organization_folder);
    uploading_.store(true);
    std::weak_ptr<OrganizationManager> weak = shared_from_this();
    // The manager owns the uploader and the uploader holds this callback, so a strong pointer here
    // would form a cycle.
    uploader_->SetCallback([weak](const std::shared_ptr<Result>& result) {
        if (auto self = weak.lock()) {
            self->OnUploadFinished(result);
        }
    });
    passes_.fetch_add(1);
    // Held here too: the pass may end, and the uploader be let go, inside
    // this call.
    auto uploader = uploader_;
    uploader->Upload();
}

void OrganizationManager::OnUploadFinished(const std::shared_ptr<Result>& result) {
    if (result->Succeeded()) {
        base::LogRecord() << "[OrganizationManager] Upload organization succeeded.";
        Notify(kSyncSucceeded);
        ReleaseUploader(false);
        return;
    }
    // Tested before the retry branch, so an expired key uses up no retries. The upload is released
    // as not stale, because the login listener starts the next one.
    if (result->serverStatus == kSessionExpired) {
        base::LogRecord() << "[OrganizationManager] Login session timeout, relogin.";
        if (login_session_) {
            login_session_->RefreshSessionKey();
        }
        ReleaseUploader(false);
        return;
    }
    if (result->code == kResultAuthTypeUnsupported) {
        base::LogRecord() << "[OrganizationManager] Unsupport auth type.";
        Notify(kSyncAuthTypeUnsupported);
        ReleaseUploader(false);
        return;
    }
    // With max_retries at 3 the count goes 0, 1, 2 and then stops at 3: four passes in all before
    // the failure is reported.
    if (retry_count_ < options_.max_retries) {
        base::LogRecord() << "[OrganizationManager] Upload organization failed, will retry.";
        ++retry_count_;
        passes_.fetch_add(1);
        // The same uploader runs again. The local pointer keeps it alive if the pass ends inside
        // Upload and ReleaseUploader resets the member.
        auto uploader = uploader_;
        uploader->Upload();
        return;
    }
    base::LogRecord() << "[OrganizationManager] Upload organization failed, exceeded retry count.";
    Notify(kSyncFailed);
    // Without data versions there is nothing to upload yet; the monitor's
    // first load that has them triggers the next pass itself.
    ReleaseUploader(result->code != kResultDataVersionFailed);
}

void OrganizationManager::ReleaseUploader(bool stale) {
    // From here on DoUpload accepts a new trigger. finished_uploads_ is raised last, so whoever
    // sees the new count knows that uploading_ was already cleared for that upload.
    uploader_.reset();
    uploading_.store(false);
    finished_uploads_.fetch_add(1);
    // A manager that has been stopped arms no timer, even after a failure.
    if (!stale || !running_.load()) {
        return;
    }
    stale_timer_->timer.expires_after(options_.stale_check_period);
    // Weak: a wait dropped with its stopped thread must not keep this manager.
    std::weak_ptr<OrganizationManager> weak = shared_from_this();
    stale_timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        // DoStop and DoUpload cancel the wait, and neither wants a new upload from it.
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto self = weak.lock()) {
            self->OnStaleCheck();
        }
    });
}

void OrganizationManager::OnStaleCheck() {
    // Cancelling does not recall a handler that is already queued with success, so both conditions
    // are tested again here.
    if (!running_.load() || uploader_) {
        return;
    }
    base::LogRecord() << "[OrganizationManager] Organization not uploaded since the last failure, "
                         "upload again.";
    // Called directly, since this already runs on the LogicThread. If it fails again,
    // ReleaseUploader arms the timer once more, so the attempts go on at stale_check_period.
    DoUpload();
}

void OrganizationManager::Notify(std::int32_t parameter) {
    // Without a message source the result is dropped and the upload goes on as usual.
    if (message_source_) {
        message_source_->SendMessage({base::SyncOrganizationFinished, parameter});
    }
}

}  // namespace taliq::logic
