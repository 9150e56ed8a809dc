#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "service/managers/bridge_managers.h"
#include "service/organization/avatar/avatar_uploader.h"
#include "service/organization/avatar/default_avatar_replacer.h"

namespace taliq::base {
class Thread;
}
namespace taliq::network {
class CgiSession;
}

namespace taliq::logic {

class ActivatedAccountMonitorInterface;
class StatisticManager;

struct AvatarManagerOptions {
    // Static configuration "UploadAvatarDelaySeconds" (a value above 0 replaces
    // the default).
    std::chrono::steady_clock::duration first_run_delay = std::chrono::seconds(180);
    // "UploadAvatarIntervalSeconds": from the end of a run to the next.
    std::chrono::steady_clock::duration run_interval = std::chrono::seconds(7200);
    DefaultAvatarReplacer::Paths replacer_paths;
    AvatarUploader::Paths uploader_paths;
    // Null: the thread manager's LogicThread.
    std::shared_ptr<base::Thread> logic_thread;
    // Seconds since 1970 UTC for the upload times; empty: the system clock.
    std::function<std::int64_t()> clock;
};

// The shipped periods, with the static configuration's values where it has
// them.
AvatarManagerOptions DefaultAvatarManagerOptions();

// Runs the avatar work on a timer on the LogicThread: the first run
// `first_run_delay` after Start, then `run_interval` after each run's end. A
// run gives activated accounts without a picture the default one, then
// uploads the changed pictures. No stop: runs go on while the service runs.
class AvatarManager : public std::enable_shared_from_this<AvatarManager> {
public:
    AvatarManager();
    explicit AvatarManager(AvatarManagerOptions options);
    ~AvatarManager();

    AvatarManager(const AvatarManager&) = delete;
    AvatarManager& operator=(const AvatarManager&) = delete;

    // Makes the replacer and the uploader. Call once, before Start.
    void Initialize(const std::shared_ptr<ActivatedAccountMonitorInterface>& activated_accounts,
                    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor,
                    const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<StatisticManager>& statistic_manager);
    // LogicThread. Arms the first run; while waiting, a new Start moves it to
    // `first_run_delay` from now. While a run is under way it does nothing:
    // the run's end arms the next one, so two runs never overlap.
    void Start();

    const AvatarManagerOptions& options() const { return options_; }
    // Runs begun so far; any thread.
    int runs() const { return runs_.load(); }

private:
    struct Timer;

    void ScheduleRun(std::chrono::steady_clock::duration delay);
    void OnTimer();
    void OnUploadFinished();

    AvatarManagerOptions options_;
    std::unique_ptr<DefaultAvatarReplacer> replacer_;
    std::shared_ptr<AvatarUploader> uploader_;
    std::shared_ptr<base::Thread> logic_thread_;
    std::unique_ptr<Timer> timer_;
    // LogicThread only.
    bool running_ = false;
    std::atomic<int> runs_{0};
};

}  // namespace taliq::logic
