/*
 * Feeds one program's StatisticManager with its identity fields, login records and periodic event
 * counts. The Initialize overloads funnel into the last one, which stores the manager and vid
 * source, creates the timer and posts version and channel to the LogicThread. Start arms the
 * counter timer there, and each expiry turns the counts into records and arms the next wait.
 * Initialize must come before Start and OnLoginFinished, which use the pointers it sets, and a
 * shared_ptr must own the object, since both call shared_from_this.
 */
#include "service/statistic/statistic_saving_manager.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::logic {

// Destruction cancels the pending wait. Its handler is still called later, and then finds that its
// weak pointer no longer locks once the manager is gone.
struct StatisticSavingManager::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    ~Timer() { timer.cancel(); }
    boost::asio::steady_timer timer;
};

StatisticSavingManager::StatisticSavingManager(StatisticSavingOptions options)
    : options_(std::move(options)) {
    // Start calls this function without a check, and an empty std::function would throw there.
    if (!options_.test_hosts) {
        options_.test_hosts = [] { return base::IsTestDomainEnabled(); };
    }
}

// Defined where Timer is complete, which unique_ptr needs to delete it.
StatisticSavingManager::~StatisticSavingManager() = default;

void StatisticSavingManager::Initialize(
    const std::shared_ptr<ConfigManager>& config_manager,
    const std::shared_ptr<TaliqLoginSession>& login_session,
    const std::shared_ptr<base::InterprocessMessageSource>& message_source) {
    Initialize(config_manager, login_session,
               std::make_shared<StatisticManager>("Service", message_source));
}

void StatisticSavingManager::Initialize(const std::shared_ptr<ConfigManager>& config_manager,
                                        const std::shared_ptr<TaliqLoginSession>& login_session,
                                        std::shared_ptr<StatisticManager> statistic_manager) {
    configManager_ = config_manager;
    loginSession_ = login_session;
    // The lambda shares ownership of the configuration manager and asks it again after each login;
    // without one the vid is 0.
    Initialize(std::move(statistic_manager),
               [config = configManager_] { return config ? config->GetVid() : 0; });
    // Registered last, so that a login finishing at once already finds logicThread_ set.
    if (loginSession_) {
        // Weak: the login session outlives nothing through its listeners.
        loginSession_->AddListener([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->OnLoginFinished();
            }
        });
    }
}

void StatisticSavingManager::Initialize(std::shared_ptr<StatisticManager> statistic_manager,
                                        VidSource vid_source) {
    statisticManager_ = std::move(statistic_manager);
    vidSource_ = std::move(vid_source);
    logicThread_ = base::ThreadManager::Instance()->logic_thread;
    timer_ = std::make_unique<Timer>(*logicThread_->GetIoService());
    // The statistic manager's fields belong to the LogicThread.
    logicThread_->Post([manager = statisticManager_, version = base::GetModuleVersion(),
                        channel = base::ReadChannel()] {
        manager->SetAppVersion(version);
        manager->SetChannelId(channel);
    });
}

void StatisticSavingManager::Start() {
    base::LogRecord() << "[StatisticSavingManager] Start.";
    statisticManager_->Start();
    // Read before the post, because StartTimer picks its interval from this value each time it
    // runs.
    testHosts_ = options_.test_hosts();
    // The timer is the LogicThread's: armed there, never from this thread.
    logicThread_->Post([self = shared_from_this()] { self->StartTimer(); });
}

void StatisticSavingManager::OnLoginFinished() {
    base::LogRecord() << "[StatisticSavingManager] Login finish.";
    logicThread_->Post([self = shared_from_this()] { self->SetVid(); });
}

void StatisticSavingManager::SetVid() {
    base::LogRecord() << "[StatisticSavingManager] Set vid.";
    // Set before the records are added, so that they are written with the new vid.
    statisticManager_->SetVid(vidSource_ ? vidSource_() : 0);
    // The version travels in the record's version field.
    statisticManager_->AddSimpleItem(statistic_event::kKeltoPluginVersion, 0);
    if (!startupReported_) {
        startupReported_ = true;
        statisticManager_->AddSimpleItem(statistic_event::kServiceStartup, 0);
    }
}

void StatisticSavingManager::StartTimer() {
    base::LogRecord() << "[StatisticSavingManager] Start timer.";
    timer_->timer.expires_after(testHosts_ ? options_.test_counter_interval
                                           : options_.counter_interval);
    timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        // Weak: an owner that lets go of the manager also ends its timer.
        if (auto self = weak.lock()) {
            self->OnTimer(error == boost::asio::error::operation_aborted);
        }
    });
}

void StatisticSavingManager::OnTimer(bool cancelled) {
    base::LogRecord() << "[StatisticSavingManager] Timer trigger.";
    // Returning without StartTimer ends the chain of waits.
    if (cancelled) {
        return;
    }
    MoveCountersToItems();
    StartTimer();
}

void StatisticSavingManager::MoveCountersToItems() {
    for (const auto& [code, count] : StatisticManager::TakeCounts()) {
        // An event with count 0 gives no record; one counted 3 times gives a single record with
        // value 3.
        if (count != 0) {
            statisticManager_->AddSimpleItem(code, count);
        }
    }
}

}  // namespace taliq::logic
