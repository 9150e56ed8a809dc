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
// from `first` doubling up to `longest`; when the wait ends the try of that
// step is due and `offer` runs (on the thread of `io`): the owner lets one
// waiting item call the server. The try is taken only by TryStart, which the
// owner calls just before a call to this server, so a start that calls another
// server first leaves it due for the next item waiting here. `offer` returns
// whether the try was taken or is kept for an item that waits here and will
// take it when it can start; false (nothing waits on this server) arms the
// next wait, so a try is never left due with nobody offered it.
//
// One try is out at a time. If it gets through (Through) the outage is over
// and the rest follow at once; if it fails (Failed with `probe`) the next wait
// is armed; if it ends without word of the server (ProbeEnded: its own fault,
// or it never reached the server) the next wait is armed as well. A try begun
// before the outage that fails while the probe is out arms nothing: the
// probe's own end decides. While the server is away no other try starts
// (TryStart says so), however many wait: a server in trouble sees one request
// per step.
//
// Only a call of the same kind to the same server getting through is evidence
// that it answers (Through); the count of those is what the lone-failure rule
// reads (through()). Back ends an outage on other evidence (KELTO's
// application registered again) without counting a call.
//
// The owner's thread only; `offer` is never called after Stop (until Resume)
// or after the Outage is gone.
class Outage {
public:
    using Duration = RetryBackoff::Duration;

    enum class Start {
        kGo,     // the server is not away
        kProbe,  // the one try of this step, taken: the owner reports how it ended
        kWait,   // not now: the item waits for the probe's outcome
    };

    Outage(base::IoService& io, Duration first, Duration longest, std::function<bool()> offer);
    ~Outage();

    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    // Whether a call to the server may start now; only a call to this server
    // asks. kProbe takes the one try of this step.
    Start TryStart();
    // A try found the server away. `probe`: it was the try TryStart handed
    // out (kProbe), whose failure arms the next wait; any other try's failure
    // begins the outage, or, while the probe is out, arms nothing.
    void Failed(bool probe);
    // The same for a call that never reached the server (no connection
    // made): any cgi answer given since `cgi_answers_at_start` (the count
    // when the call went out), or at any time until the wait ends, ends the
    // wait at once, so the probe goes then.
    void FailedUnreached(bool probe, std::uint64_t cgi_answers_at_start);
    // A call of its kind got through (answered, if only to refuse): counted,
    // and the outage is over. True when that ended one: the owner lets what
    // waited on it go.
    bool Through();
    // The server is seen back by other means; nothing is counted.
    bool Back();
    // The probe ended without word of the server: the next wait is armed.
    // Nothing when no probe is out (Through or Failed already told).
    void ProbeEnded();
    // The due try has nobody left to take it (what waited on the server is
    // gone, or now calls another first): it is not kept due, the next wait
    // offers one again.
    void NoneWaiting();
    // The owner can start calls again (its Start after a Stop of its own,
    // not Outage::Stop; a login): a try kept due meanwhile is offered now, or
    // a wait is armed if none is.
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
    // The due try to the owner: now, or (Post) after this task.
    void Offer();
    void PostOffer();
    void WatchCgiAnswers();

    std::shared_ptr<Timer> timer_;
    RetryBackoff backoff_;
    std::function<bool()> offer_;
    bool away_ = false;
    // The wait ended: the next call to the server is the probe.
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
