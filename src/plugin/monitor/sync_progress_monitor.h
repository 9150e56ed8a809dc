#pragma once

// Follows the server's import of the uploaded organisation for the main
// window's progress bar: asks for its state once a second (one query at a
// time) and, five times a second, moves a shown count ahead of the last real
// count by a random step so the bar moves between the answers. Main thread
// only: its timers fire there and the cgi session answers there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/network/cgi_session.h"
#include "plugin/ui/timer.h"

namespace taliq {

struct SyncProgressMonitorOptions {
    std::chrono::milliseconds progress_period{200};
    std::chrono::milliseconds query_period{1000};
    // Successive answers with a total of 0 taken as "not known yet".
    std::uint32_t max_zero_totals = 20;
    // How far the shown count may run ahead of the real one, and its step.
    std::uint32_t max_lead = 200;
    std::uint32_t max_step = 80;
};

class SyncOrganizationProgressMonitor
    : public std::enable_shared_from_this<SyncOrganizationProgressMonitor> {
public:
    using Package = protocol::QuerySyncOrganizationResultResponsePackage;
    using ProgressCallback = std::function<void(std::uint32_t total, std::uint32_t shown)>;
    using ErrorCallback = std::function<void(const std::shared_ptr<network::Response>&,
                                             const std::shared_ptr<Package>&)>;
    using FinishedCallback = std::function<void(const std::shared_ptr<Package>&)>;

    explicit SyncOrganizationProgressMonitor(std::shared_ptr<network::CgiSession> session,
                                             SyncProgressMonitorOptions options = {});

    void SetProgressCallback(ProgressCallback callback) { on_progress_ = std::move(callback); }
    void SetErrorCallback(ErrorCallback callback) { on_error_ = std::move(callback); }
    void SetFinishedCallback(FinishedCallback callback) { on_finished_ = std::move(callback); }

    // (Re)starts from zero; the first query goes out one query period later.
    void Start();
    void Stop();

    bool running() const { return running_; }
    bool in_flight() const { return in_flight_; }
    std::uint32_t shown() const { return virtual_processed_; }

private:
    void OnQueryTimer();
    void OnQueryResponse(const std::shared_ptr<network::Response>& response,
                         const std::shared_ptr<Package>& package);
    void OnProgressTimer();

    std::shared_ptr<network::CgiSession> session_;
    const SyncProgressMonitorOptions options_;
    ProgressCallback on_progress_;
    ErrorCallback on_error_;
    FinishedCallback on_finished_;
    bool running_ = false;
    bool in_flight_ = false;
    zaf::Timer progress_timer_;
    zaf::Timer query_timer_;
    std::uint32_t total_ = 0;
    std::uint32_t processed_ = 0;
    std::uint32_t virtual_processed_ = 0;
    std::uint32_t zero_total_replies_ = 0;
};

// A step of 0 to `max` from the process-wide random source.
std::uint32_t RandomProgressStep(std::uint32_t max);

}  // namespace taliq
