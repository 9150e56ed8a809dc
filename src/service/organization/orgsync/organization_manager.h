#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "service/managers/bridge_managers.h"
#include "service/organization/avatar/avatar_manager.h"
#include "service/organization/orgsync/presence_components.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class OrganizationUploader;

struct OrganizationManagerOptions {
    // Null: the thread manager's LogicThread.
    std::shared_ptr<base::Thread> logic_thread;
    // Passes after a failed one, at once, before the wizard hears of the failure.
    std::uint32_t max_retries = 3;
    // After a failure the organisation is stale although the database did not
    // change, and no database change may come for days: a pass starts again
    // at the database check's period until one succeeds (not while the
    // database has no data versions: its first load triggers a pass).
    std::chrono::steady_clock::duration stale_check_period = std::chrono::seconds(120);
    // Where the department and user files are written; empty: the config folder.
    std::filesystem::path organization_folder;
    PresenceFactory presence;
    // Nothing: DefaultAvatarManagerOptions().
    std::optional<AvatarManagerOptions> avatar;
};

// The organisation side of the bridge. Uploads the organisation after every
// login, every database change and every reinitialize, one pass at a time (a
// trigger during a pass is dropped: the pass stores the versions it read, so
// the next trigger uploads what changed meanwhile). A failed pass is retried
// at once up to three times; the wizard then hears {1, 0} or {1, 1}. An
// expired session key (-2) asks the login session for a new key and sends
// nothing; the refreshed login triggers the next pass.
//
// Start, Stop and Upload may be called from any thread: they post to the
// LogicThread, where all the work and every uploader completion runs.
// IsRunning reads an atomic flag. It also makes and starts the presence components
// and the avatar manager, which keep running after Stop.
class OrganizationManager : public OrganizationManagerInterface,
                            public std::enable_shared_from_this<OrganizationManager> {
public:
    OrganizationManager();
    explicit OrganizationManager(OrganizationManagerOptions options);
    ~OrganizationManager() override;

    OrganizationManager(const OrganizationManager&) = delete;
    OrganizationManager& operator=(const OrganizationManager&) = delete;

    // Always true. `statistic_manager` goes to the avatar manager only.
    bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<ConfigManager>& config_manager,
                    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor,
                    const std::shared_ptr<StatisticManager>& statistic_manager,
                    const std::shared_ptr<base::InterprocessMessageSource>& message_source) override;
    void Start() override;
    void Stop() override;
    void Upload() override;
    bool IsRunning() const override { return running_.load(); }

    // What the LogicThread did so far, for whoever waits on it: passes begun
    // (retries included), triggers dropped, and whether a pass is under way.
    int passes() const { return passes_.load(); }
    int dropped_triggers() const { return dropped_triggers_.load(); }
    bool uploading() const { return uploading_.load(); }
    // Uploads that ended: succeeded, met an expired key, or spent their
    // retries.
    int finished_uploads() const { return finished_uploads_.load(); }

    const std::shared_ptr<AvatarManager>& avatar_manager() const { return avatar_manager_; }

private:
    struct Timer;

    void Post(void (OrganizationManager::*step)());
    void DoStart();
    void DoStop();
    void DoUpload();
    void OnUploadFinished(const std::shared_ptr<Result>& result);
    void ReleaseUploader(bool stale);
    void Notify(std::int32_t parameter);
    void OnStaleCheck();

    OrganizationManagerOptions options_;
    std::shared_ptr<TaliqLoginSession> login_session_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<base::InterprocessMessageSource> message_source_;
    std::shared_ptr<base::Thread> logic_thread_;
    std::atomic<bool> running_{false};
    // LogicThread only.
    std::shared_ptr<OrganizationUploader> uploader_;
    std::uint32_t retry_count_ = 0;
    std::unique_ptr<Timer> stale_timer_;
    std::shared_ptr<DatabaseMonitorInterface> database_monitor_;
    std::shared_ptr<ActivatedAccountMonitorInterface> activated_account_monitor_;
    std::shared_ptr<OnlineStatusMonitorInterface> online_status_monitor_;
    std::shared_ptr<OnlineStatusManagerInterface> online_status_manager_;
    std::shared_ptr<AvatarManager> avatar_manager_;
    std::atomic<int> passes_{0};
    std::atomic<int> dropped_triggers_{0};
    std::atomic<int> finished_uploads_{0};
    std::atomic<bool> uploading_{false};
};

}  // namespace taliq::logic
