/*
 * Polls the server for import progress and reports a smoothed count through callbacks. The two
 * timers share total_ and processed_: query answers write them, and the progress timer reads them
 * to move virtual_processed_. The query timer stops itself when it fires and is started again only
 * after a usable, unfinished answer, so a slow server is not asked twice at once. Objects must be
 * owned by a shared_ptr, because each query holds one to its monitor.
 */
#include "plugin/monitor/sync_progress_monitor.h"

#include <ctime>
#include <mutex>
#include <random>

#include "common/base/log/log.h"

namespace taliq {

std::uint32_t RandomProgressStep(std::uint32_t max) {
    static std::mutex mutex;
    // The engine is seeded once, on first use. Each draw changes its state, hence the lock below.
    static std::ranlux24_base engine([] {
        const auto now = static_cast<std::uint32_t>(std::time(nullptr));
        return now == 0 ? 19780503u : now;
    }());
    std::uniform_int_distribution<std::uint32_t> step(0, max);
    std::lock_guard lock(mutex);
    return step(engine);
}

SyncOrganizationProgressMonitor::SyncOrganizationProgressMonitor(
    std::shared_ptr<network::CgiSession> session, SyncProgressMonitorOptions options)
    : session_(std::move(session)),
      options_(options),
      progress_timer_(options.progress_period),
      query_timer_(options.query_period) {
    progress_timer_.SetCallback([this](zaf::Timer&) { OnProgressTimer(); });
    query_timer_.SetCallback([this](zaf::Timer&) { OnQueryTimer(); });
}

void SyncOrganizationProgressMonitor::Start() {
    // in_flight_ is not reset here, because an earlier query may still be unanswered. Its answer
    // then counts for the new run and starts the query timer again.
    Stop();
    running_ = true;
    zero_total_replies_ = 0;
    total_ = 0;
    processed_ = 0;
    virtual_processed_ = 0;
    progress_timer_.Start();
    query_timer_.Start();
}

void SyncOrganizationProgressMonitor::Stop() {
    running_ = false;
    progress_timer_.Stop();
    query_timer_.Stop();
}

void SyncOrganizationProgressMonitor::OnQueryTimer() {
    query_timer_.Stop();
    if (in_flight_) {
        return;
    }
    in_flight_ = true;
    auto self = shared_from_this();
    session_->QuerySyncOrganizationResult(
        [self](const std::shared_ptr<network::Response>& response,
               const std::shared_ptr<Package>& package) { self->OnQueryResponse(response, package); });
}

void SyncOrganizationProgressMonitor::OnQueryResponse(
    const std::shared_ptr<network::Response>& response, const std::shared_ptr<Package>& package) {
    in_flight_ = false;
    // An answer that arrives after Stop only clears in_flight_; no callback runs.
    if (!running_) {
        return;
    }
    if (!response || response->curl_code != 0 || response->http_status != 200 || !package ||
        package->error_code != 0) {
        base::LogRecord() << "[SyncOrganizationProgressMonitor] Query sync organization result "
                             "failed. Error: "
                          << network::FormatCgiResult(response, package) << ".";
        if (on_error_) {
            on_error_(response, package);
        }
        return;
    }
    base::LogRecord() << "[SyncOrganizationProgressMonitor] Query sync organization result: "
                      << package->total_sum << ":" << package->has_do_sum << ".";
    // A total of 0 must be ruled out first, or an answer of 0:0 would look finished.
    if (package->total_sum != 0) {
        zero_total_replies_ = 0;
        if (package->total_sum == package->has_do_sum) {
            progress_timer_.Stop();
            if (on_finished_) {
                on_finished_(package);
            }
            return;
        }
        total_ = package->total_sum;
        processed_ = package->has_do_sum;
    } else if (++zero_total_replies_ > options_.max_zero_totals) {
        base::LogRecord() << "[SyncOrganizationProgressMonitor]  Query sync organization failed. "
                             "Error: total_count always return 0 ";
        // Stopping before the callback lets the callback call Start without that run being ended
        // here.
        Stop();
        if (on_error_) {
            on_error_(response, package);
        }
        return;
    }
    query_timer_.Start();
}

void SyncOrganizationProgressMonitor::OnProgressTimer() {
    if (total_ == 0) {
        return;
    }
    // When the real count has passed the shown one, jump straight to it instead of stepping.
    if (virtual_processed_ < processed_) {
        virtual_processed_ = processed_;
    } else {
        // 64 bits: a count near the top of the range must not wrap.
        const std::uint64_t ceiling =
            std::min<std::uint64_t>(std::uint64_t{processed_} + options_.max_lead, total_);
        if (virtual_processed_ < ceiling) {
            std::uint64_t next = std::uint64_t{virtual_processed_} + RandomProgressStep(options_.max_step);
            // Stays one below the ceiling. With processed_ 100, total_ 1000 and a lead of 200, the
            // ceiling is 300; a shown 280 plus a step of 50 gives 330, cut to 299. Near the end
            // total_ is the ceiling, so steps stop at 999 and do not show a full bar early.
            if (next >= ceiling) {
                next = ceiling - 1;
            }
            virtual_processed_ = static_cast<std::uint32_t>(next);
        }
    }
    if (on_progress_) {
        on_progress_(total_, virtual_processed_);
    }
}

}  // namespace taliq
