/*
 * Drives the periodic avatar work as a loop of one timer and one run. Start arms the timer,
 * OnTimer runs the replacer and then the uploader, and the uploader's finished callback arms the
 * timer again. Initialize must come first, on a manager already owned by a shared_ptr, because the
 * callbacks take weak references from it.
 */
#include "service/organization/avatar/avatar_manager.h"

#include <boost/asio/steady_timer.hpp>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/thread/thread_manager.h"

namespace taliq::logic {

// Defined here so that the header needs no Boost include; the destructor is defaulted in this file
// because unique_ptr needs the complete type there.
struct AvatarManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

AvatarManagerOptions DefaultAvatarManagerOptions() {
    AvatarManagerOptions options;
    options.first_run_delay = std::chrono::seconds(base::GetUploadAvatarDelaySeconds());
    options.run_interval = std::chrono::seconds(base::GetUploadAvatarIntervalSeconds());
    return options;
}

AvatarManager::AvatarManager() : AvatarManager(DefaultAvatarManagerOptions()) {}

AvatarManager::AvatarManager(AvatarManagerOptions options) : options_(std::move(options)) {}

AvatarManager::~AvatarManager() = default;

void AvatarManager::Initialize(
    const std::shared_ptr<ActivatedAccountMonitorInterface>& activated_accounts,
    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor,
    const std::shared_ptr<network::CgiSession>& cgi_session,
    const std::shared_ptr<StatisticManager>& statistic_manager) {
    replacer_ = std::make_unique<DefaultAvatarReplacer>(activated_accounts, database_monitor,
                                                        statistic_manager, options_.replacer_paths);
    uploader_ = std::make_shared<AvatarUploader>(database_monitor, cgi_session,
                                                 options_.uploader_paths, options_.clock);
    // Weak: the uploader is this manager's, and must not keep it alive.
    std::weak_ptr<AvatarManager> weak = shared_from_this();
    uploader_->SetFinished([weak] {
        if (auto self = weak.lock()) {
            self->OnUploadFinished();
        }
    });
    logic_thread_ = options_.logic_thread ? options_.logic_thread
                                          : base::ThreadManager::Instance()->logic_thread;
    timer_ = std::make_unique<Timer>(*logic_thread_->GetIoService());
}

void AvatarManager::Start() {
    base::LogRecord() << "[AvatarManager] Start.";
    if (running_) {
        return;
    }
    ScheduleRun(options_.first_run_delay);
}

void AvatarManager::ScheduleRun(std::chrono::steady_clock::duration delay) {
    // Without Initialize there is no timer, and Start then arms nothing.
    if (!timer_) {
        return;
    }
    // Setting a new expiry cancels a wait still pending; its handler gets operation_aborted and
    // returns. That is how a repeated Start moves the first run.
    timer_->timer.expires_after(delay);
    // A weak hold: a wait dropped with its stopped thread must not keep this
    // manager (and through it the thread) alive.
    std::weak_ptr<AvatarManager> weak = shared_from_this();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto self = weak.lock()) {
            self->OnTimer();
        }
    });
}

void AvatarManager::OnTimer() {
    // Set before Begin, which may finish at once when there is nothing to upload: OnUploadFinished
    // then runs inside that call, and setting the flag later would leave it true with no run under
    // way.
    running_ = true;
    ++runs_;
    replacer_->Run();
    uploader_->Begin();
}

void AvatarManager::OnUploadFinished() {
    running_ = false;
    // The interval counts from the end of the run: with 7200 seconds, a run that took 300 is
    // followed by one starting 7500 seconds after it began.
    ScheduleRun(options_.run_interval);
}

}  // namespace taliq::logic
