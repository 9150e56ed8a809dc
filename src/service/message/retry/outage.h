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
// owner calls just before the call to this server (after whatever the
// attempt does first), so a start that calls another server first, or
// nothing, leaves it due for the next item waiting here. `offer` returns
// whether the try was taken or is kept for an item that waits here and will
// take it when it can start (OfferAgain, Resume); false (nothing waits on
// this server) arms the next wait, so a try is never left due with nobody
// offered it.
//
// TryStart hands the try out as a Ticket, and its owner gives the ticket back
// with the call's end: through (Through), failed (Failed), ended without
// word of the server (Ended: its own fault), or never called after all
// (Unused: due again for the next waiting). Only the ticket out now decides
// the next wait. One of an outage that has ended (a call got through, or the
// server was seen back) is stale: its end arms nothing, and a failure of it
// counts as any other call's. So whatever order the ends come in, a server
// that flaps never has two tries of one step out: a server in trouble sees
// one request per step, however many wait.
//
// A call that is no try (begun before the outage) and fails while the ticket
// is out arms nothing either: the ticket's own end decides.
//
// A held conversation (a discard of it not yet in the journal's file, so
// nothing newer of it starts) starts by itself once the removal is written.
// Until then its owner keeps for it the due try of every server its next
// message will call, not only the first: `offer` answers true for it. Once
// the removal is in the file and the servers answer, its message goes with
// the tries that came due while it held, with no further wait. A try that
// nobody will use is given up as ever.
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
        kProbe,  // the one try of this step, taken: its ticket goes back with the call's end
        kWait,   // not now: the item waits for the try's outcome
    };

    // The one try of a step, handed out by TryStart. Empty: the call was no
    // outage's try. Copies are the same ticket: give it back once.
    class Ticket {
    public:
        Ticket() = default;
        explicit operator bool() const { return number_ != 0; }

    private:
        friend class Outage;
        explicit Ticket(std::uint64_t number) : number_(number) {}
        std::uint64_t number_ = 0;
    };

    Outage(base::IoService& io, Duration first, Duration longest, std::function<bool()> offer);
    ~Outage();

    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    // Whether a call to the server may start now; only a call to this server
    // asks, just before it goes. kProbe takes the one try of this step into
    // `ticket`.
    Start TryStart(Ticket& ticket);
    // Whether TryStart would let a call go now (the server is there, or the
    // try is due): an attempt whose first call is to this server starts, and
    // takes the try only at that call.
    bool MayStart() const { return !away_ || probe_due_; }
    // A call found the server away. `ticket`: the try it held, if any. The
    // try out now failing arms the next wait; any other failure begins the
    // outage, or, while a try is out, arms nothing.
    void Failed(Ticket ticket);
    // The same for a call that never reached the server (no connection
    // made): any cgi answer given since `cgi_answers_at_start` (the count
    // when the call went out), or at any time until the wait ends, ends the
    // wait at once, so the try goes then.
    void FailedUnreached(Ticket ticket, std::uint64_t cgi_answers_at_start);
    // A call of its kind got through (answered, if only to refuse): counted,
    // and the outage is over. True when that ended one: the owner lets what
    // waited on it go.
    bool Through();
    // The server is seen back by other means; nothing is counted.
    bool Back();
    // The try ended without word of the server (its own fault): the next
    // wait is armed. Nothing for a stale ticket, or one Through or Failed
    // took already.
    void Ended(Ticket ticket);
    // The try never called the server (its attempt ended before that call):
    // due again, and offered to the next that waits. Nothing for a stale
    // ticket.
    void Unused(Ticket ticket);
    // The due try has nobody left to take it (what waited on the server is
    // gone, or now calls another first): it is not kept due, the next wait
    // offers one again.
    void NoneWaiting();
    // A due try that was kept for a waiter that could not start is offered
    // again now that one may (a place freed in flight).
    void OfferAgain();
    // The owner can start calls again (its Start after a Stop of its own,
    // not Outage::Stop; a login): a try kept due meanwhile is offered now, or
    // a wait is armed if none is.
    void Resume();
    // Cancels the pending wait for good; Failed and Resume arm none.
    void Stop();
    // The owner's stop hands on what no journal keeps, within a short wait,
    // and calls this at each of its rounds (StopRounds): while the server is
    // away its try is due now (unless one is out: that one's end decides).
    // Until Stop or Resume no wait of its own is armed: the rounds give the
    // tries, one a round. Undoes Stop until the next Stop.
    void Hurry();

    bool away() const { return away_; }
    bool wait_pending() const;
    bool probe_due() const { return probe_due_; }
    // A ticket is out.
    bool probing() const { return out_ != 0; }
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
    bool IsOut(Ticket ticket) const { return ticket.number_ != 0 && ticket.number_ == out_; }

    std::shared_ptr<Timer> timer_;
    RetryBackoff backoff_;
    std::function<bool()> offer_;
    bool away_ = false;
    // The wait ended: the next call to the server takes the try.
    bool probe_due_ = false;
    // The number of the ticket out; 0: none. Tickets are numbered over the
    // Outage's life, so one handed out before the outage ended never
    // matches a later one.
    std::uint64_t out_ = 0;
    std::uint64_t tickets_ = 0;
    // The last failure never reached the server: a cgi answer ends the wait.
    bool unreached_ = false;
    bool stopped_ = false;
    // The owner's stop gives the tries (Hurry): no wait of its own.
    bool hurried_ = false;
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
