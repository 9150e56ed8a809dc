#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/thread/thread.h"
#include "service/message/retry/retry_backoff.h"

namespace taliq::logic {

// One server out of reach (Taliq's sends or fetches, a file server, KELTO) as
// the thread that retries it sees it. A try that finds it away arms one wait,
// from `first` doubling up to `longest`; when the wait ends, `probe` runs (on
// the thread of `io`) and the owner lets one waiting item try: the probe. If
// the probe gets through (Through) the outage is over and the rest follow at
// once; if it fails (Failed) the next wait is armed; if it ends without word
// of the server (ProbeEnded: its own fault, or it never reached the server)
// the next wait is armed as well, so the outage never stays away with nothing
// waiting. While the server is away no other try starts (TryStart says so),
// however many wait: a server in trouble sees one request per step.
//
// Only a call of the same kind to the same server getting through is evidence
// that it answers (Through); the count of those is what the lone-failure rule
// reads (through()). Back ends an outage on other evidence (KELTO's
// application registered again) without counting a call.
//
// The owner's thread only; `probe` is never called after Stop or after the
// Outage is gone.
class Outage {
public:
    using Duration = RetryBackoff::Duration;

    enum class Start {
        kGo,     // the server is not away
        kProbe,  // the one try after a wait: the owner reports how it ended
        kWait,   // not now: the item waits for the probe's outcome
    };

    Outage(base::IoService& io, Duration first, Duration longest, std::function<void()> probe);
    ~Outage();

    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    // Whether a try may start now. kProbe takes the one try of this step.
    Start TryStart();
    // A try found the server away: the next wait is armed unless one is
    // pending or a probe may go already.
    void Failed();
    // The same for a call that never reached the server (no connection
    // made): any cgi answer given since `cgi_answers_at_start` (the count
    // when the call went out), or at any time until the wait ends, ends the
    // wait at once, so the probe goes then.
    void FailedUnreached(std::uint64_t cgi_answers_at_start);
    // A call of its kind got through (answered, if only to refuse): counted,
    // and the outage is over. True when that ended one: the owner lets what
    // waited on it go.
    bool Through();
    // The server is seen back by other means; nothing is counted.
    bool Back();
    // The probe ended without word of the server: the next wait is armed.
    // Nothing when no probe is out (Through or Failed already told).
    void ProbeEnded();
    // After a Start following a Stop of the owner's own (not Outage::Stop):
    // a probe that came due meanwhile goes now, or a wait is armed if none is.
    void Resume();
    // Cancels the pending wait for good; Failed and Resume arm none.
    void Stop();

    bool away() const { return away_; }
    bool wait_pending() const;
    bool probe_due() const { return probe_due_; }
    bool probing() const { return probing_; }
    // Calls of its kind that got through so far.
    std::uint64_t through() const { return through_; }
    // Waits that ran to their end, or were ended by a cgi answer.
    std::uint64_t waits_ended() const { return waits_ended_; }

private:
    struct Timer;
    void Arm();
    void OnWaitEnded();
    // The owner is told once more that the probe may go (after this task).
    void PostProbe();
    void OfferProbe();
    void WatchCgiAnswers();

    std::shared_ptr<Timer> timer_;
    RetryBackoff backoff_;
    std::function<void()> probe_;
    bool away_ = false;
    // The wait ended: the next try is the probe.
    bool probe_due_ = false;
    // The probe is out.
    bool probing_ = false;
    // The last failure never reached the server: a cgi answer ends the wait.
    bool unreached_ = false;
    bool stopped_ = false;
    std::uint64_t through_ = 0;
    std::uint64_t waits_ended_ = 0;
};

// An item that failed alone (its server answered the others) waits its own
// backoff step, holding nobody: `last` is its previous step (none before its
// first), doubled up to `longest`, and kept for the next. `wait_ended` runs on
// the thread of `io` when the step is over; it must find out for itself
// whether the item still waits.
void WaitOwnStep(base::IoService& io, std::optional<Outage::Duration>& last,
                 Outage::Duration first, Outage::Duration longest,
                 std::function<void()> wait_ended);

}  // namespace taliq::logic
