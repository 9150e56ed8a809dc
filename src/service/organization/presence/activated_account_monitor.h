#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/organization/orgsync/presence_components.h"

namespace taliq::base {
class Thread;
}
namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct QueryActivatedUserResponsePackage;
}

namespace taliq::logic {

struct ActivatedAccountMonitorOptions {
    // From Start to the first query.
    std::chrono::steady_clock::duration first_query_delay = std::chrono::seconds(30);
    // From each answer, successful or not, to the next query.
    std::chrono::steady_clock::duration query_period = std::chrono::seconds(7200);
};

// Asks Taliq ("tq_get_tqlogin_num") which KELTO accounts are activated there
// and keeps them, lower-cased, in a set that only grows: an account the server
// later leaves out stays. Listeners hear when the set grew.
//
// Threads: the timer, the query and its answer run on the LogicThread, and
// listeners are called there with the account lock held (it is recursive, so a
// listener may read the set). GetActivatedAccounts, IsActivated and
// AddListener may be called from any thread. A failed query, also one that
// reports an expired session key, waits for the next period: nothing here
// refreshes the key.
class LoopTimer;

class ActivatedAccountMonitor : public ActivatedAccountMonitorInterface,
                                public std::enable_shared_from_this<ActivatedAccountMonitor> {
public:
    using Listener = std::function<void()>;

    // Takes the thread manager's LogicThread.
    explicit ActivatedAccountMonitor(std::shared_ptr<network::CgiSession> cgi_session,
                                     ActivatedAccountMonitorOptions options = {});
    ~ActivatedAccountMonitor() override;

    ActivatedAccountMonitor(const ActivatedAccountMonitor&) = delete;
    ActivatedAccountMonitor& operator=(const ActivatedAccountMonitor&) = delete;

    // Any thread. The first query follows `first_query_delay` later; a second
    // Start re-arms the timer the same way.
    void Start() override;
    // Any thread. No further query is made (one in flight still updates the
    // set). The organisation manager's stop leaves the monitor running; this
    // is for the end of the service.
    void Stop() override;

    // The set in ascending byte order.
    std::vector<std::string> GetActivatedAccounts() const override;
    // `account` in any case of its ASCII letters.
    bool IsActivated(const std::string& account) const override;
    void AddListener(Listener listener) override;

    // Answers handled (after the set was updated and the next query armed),
    // and the wait the last arming used. For tests and diagnostics.
    std::uint32_t answers() const { return answers_.load(); }
    std::chrono::steady_clock::duration scheduled_delay() const {
        return std::chrono::steady_clock::duration(scheduled_delay_.load());
    }

private:
    void ScheduleQuery(std::chrono::steady_clock::duration delay);
    void OnTimer(bool aborted);
    void OnQueryResponse(const std::shared_ptr<network::Response>& response,
                         const std::shared_ptr<protocol::QueryActivatedUserResponsePackage>& package);
    void UpdateAccounts(const std::vector<std::string>& ids);
    void NotifyListeners();

    const std::shared_ptr<network::CgiSession> cgi_session_;
    const ActivatedAccountMonitorOptions options_;
    const std::shared_ptr<base::Thread> logic_thread_;
    // LogicThread only.
    std::unique_ptr<LoopTimer> timer_;
    bool stopped_ = false;

    mutable std::recursive_mutex account_mutex_;
    std::set<std::string> accounts_;
    std::recursive_mutex listener_mutex_;
    std::vector<Listener> listeners_;

    std::atomic<std::uint32_t> answers_{0};
    std::atomic<std::chrono::steady_clock::rep> scheduled_delay_{0};
};

}  // namespace taliq::logic
