#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/base/thread/thread.h"
#include "service/message/retry/retry_backoff.h"

namespace taliq::logic {

// One side out of reach (Taliq's cgi, its file servers, KELTO) as the thread
// that retries it sees it. A try that finds the side away arms one wait, from
// `first` doubling up to `longest`; when it ends, `retry` runs (on the thread
// of `io`) and the owner tries what waited, once each. Evidence that the side
// answers again (Back: a request of the same kind answered) ends the outage at
// once. Nothing else wakes what waits: not a tick, not another side's answer,
// so a server in trouble sees each waiting item at most once per step.
// The owner's thread only; `retry` is never called after Stop or after the
// Outage is gone.
class Outage {
public:
    using Duration = RetryBackoff::Duration;

    Outage(base::IoService& io, Duration first, Duration longest, std::function<void()> retry);
    ~Outage();

    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    // A try found the side away: the next wait is armed unless one is pending.
    void Failed();
    // The side answered: the pending wait is cancelled and the next outage
    // starts from `first`. True when that ended an outage, so the owner
    // wakes what waited on it.
    bool Back();
    // No wait is pending while the side is still away (one ended while the
    // owner did not retry, say while it was stopped): arms one.
    void Resume();
    // Cancels the pending wait for good; Failed and Resume arm none.
    void Stop();

    bool away() const { return away_; }
    bool wait_pending() const;
    // Waits that ran to their end.
    std::uint64_t waits_ended() const { return waits_ended_; }

private:
    struct Timer;
    void Arm();
    void OnWaitEnded();

    std::shared_ptr<Timer> timer_;
    RetryBackoff backoff_;
    std::function<void()> retry_;
    bool away_ = false;
    bool stopped_ = false;
    std::uint64_t waits_ended_ = 0;
};

}  // namespace taliq::logic
