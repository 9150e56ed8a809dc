#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace taliq::base {
class InterprocessMessageSource;
class Thread;
}  // namespace taliq::base

namespace taliq::logic {

class ConfigManager;
class StatisticManager;
class TaliqLoginSession;

struct StatisticSavingOptions {
    // How often the event counters become records; the shorter one with the
    // test-host switch.
    std::chrono::seconds counter_interval{1800};
    std::chrono::seconds test_counter_interval{60};
    // The test-host switch, read once by Start; empty: IsTestDomainEnabled.
    std::function<bool()> test_hosts;
};

// Owns the program's statistic manager and feeds it: the vid after every
// finished login with the plugin-version record (event 3), the service-start
// record (event 2) once per process at the first finished login, and every
// counter interval one record per counted event.
//
// OnLoginFinished may be called from any thread (the login session's); the vid
// update, the records and the counter timer run on the LogicThread. Never
// stopped: it lives until the process ends.
class StatisticSavingManager : public std::enable_shared_from_this<StatisticSavingManager> {
public:
    using VidSource = std::function<std::uint64_t()>;

    explicit StatisticSavingManager(StatisticSavingOptions options = {});
    ~StatisticSavingManager();

    StatisticSavingManager(const StatisticSavingManager&) = delete;
    StatisticSavingManager& operator=(const StatisticSavingManager&) = delete;

    // The service's form: makes the statistic manager "Service" (its session
    // announcing to `message_source`), gives it the program version and the
    // channel, reads the vid from the configuration manager after each login,
    // and registers OnLoginFinished with the login session. Cannot fail.
    void Initialize(const std::shared_ptr<ConfigManager>& config_manager,
                    const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<base::InterprocessMessageSource>& message_source);
    // The same with a statistic manager made by the caller.
    void Initialize(const std::shared_ptr<ConfigManager>& config_manager,
                    const std::shared_ptr<TaliqLoginSession>& login_session,
                    std::shared_ptr<StatisticManager> statistic_manager);
    // Without a login session: the caller calls OnLoginFinished; the vid is
    // read from `vid_source`.
    void Initialize(std::shared_ptr<StatisticManager> statistic_manager, VidSource vid_source);
    // Starts the statistic manager's uploads and the counter timer. Any thread.
    void Start();
    // A login (or session-key refresh) finished. Any thread.
    void OnLoginFinished();

    const std::shared_ptr<StatisticManager>& statistic_manager() const { return statisticManager_; }

private:
    struct Timer;

    void SetVid();
    void StartTimer();
    void OnTimer(bool cancelled);
    void MoveCountersToItems();

    StatisticSavingOptions options_;
    std::shared_ptr<ConfigManager> configManager_;
    std::shared_ptr<TaliqLoginSession> loginSession_;
    VidSource vidSource_;
    std::shared_ptr<StatisticManager> statisticManager_;
    std::shared_ptr<base::Thread> logicThread_;
    std::unique_ptr<Timer> timer_;
    // Written by Start on its thread, read by the timer on the LogicThread.
    std::atomic<bool> testHosts_{false};
    // LogicThread only.
    bool startupReported_ = false;
};

}  // namespace taliq::logic
