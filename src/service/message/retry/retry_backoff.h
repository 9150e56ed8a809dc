#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace taliq::logic {

// Why an attempt to hand a message on failed. The two are retried apart: an
// outage is not the message's fault, so its item keeps its place and its
// counters, while a refused message must not hold the ones behind it.
enum class FailureKind {
    // The other side could not be reached or did not answer (a transport
    // failure, no answer, an HTTP 5xx, an expired session being refreshed, a
    // KELTO server that is gone).
    kUnreachable,
    // The other side answered and refused this message.
    kRefused,
};

// A message whose own attempt keeps failing while calls of its kind to the
// same server get through is failing for what it carries: at this many such
// failures it is taken as refused, so it cannot hold its conversation for
// ever.
inline constexpr std::uint32_t kLoneFailuresRefused = 5;
// Counted lone failures lie at least this far apart, so the refusal takes
// more than four of them: a server shedding load fails a message now and then
// while the others get through, but lets it through again within minutes; a
// message refused for good fails every try for as long.
inline constexpr std::chrono::steady_clock::duration kLoneFailureSpacing = std::chrono::minutes(2);

// What an item keeps for the lone-failure rule: the server it last tried (or
// will try first), the calls of that kind that had got through then, and when
// its last lone failure was counted (none since it was queued or read back).
struct LoneFailureWatch {
    int side = -1;
    std::uint64_t through_seen = 0;
    std::optional<std::chrono::steady_clock::time_point> last_counted;

    // Starts watching `side`, whose calls of the kind got through `through`
    // times so far.
    void Watch(int new_side, std::uint64_t through) {
        side = new_side;
        through_seen = through;
    }
    // Calls of the kind to `of_side` got through since it last failed there:
    // a failure now is this item's alone, not its server's.
    bool OthersThrough(int of_side, std::uint64_t through) const {
        return side == of_side && through > through_seen;
    }
};

// An item's try failed against `side` (its Outage counts the calls of the
// kind that got through: `through`). The failure counts against the item
// (toward kLoneFailuresRefused) only when it was the try's own answer
// (`own_answer`: a 5xx or an unreadable answer, its own call timing out),
// calls of its kind to that same server got through since the item last
// failed against it (a login, a fetch, a push or another server's answer is
// no such evidence), and the last counted one lies `spacing` back. A server
// that lets none of its kind through is out, however long: that never counts.
// Both directions use it, so the rule is kept once. True when this failure
// counted.
inline bool CountLoneFailure(bool own_answer, int side, std::uint64_t through,
                             std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration spacing, LoneFailureWatch& watch,
                             std::uint32_t& count) {
    const bool others_through = watch.OthersThrough(side, through);
    watch.Watch(side, through);
    if (!own_answer || !others_through ||
        (watch.last_counted && now - *watch.last_counted < spacing)) {
        return false;
    }
    watch.last_counted = now;
    ++count;
    return true;
}

// The wait before the next try while the other side is unreachable: from
// `first`, doubling up to `longest`; Reset when the side is seen back.
// Not thread-safe: kept by the thread that retries.
class RetryBackoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit RetryBackoff(Duration first = std::chrono::seconds(1),
                          Duration longest = std::chrono::seconds(60))
        : first_(first), longest_(std::max(first, longest)), next_(first) {}

    // The wait before this try; the one after it is twice as long.
    Duration Next() {
        const Duration wait = next_;
        next_ = std::min(longest_, next_ * 2);
        return wait;
    }
    void Reset() { next_ = first_; }

private:
    Duration first_;
    Duration longest_;
    Duration next_;
};

// The rounds of a stop that hands on what no journal keeps within its wait
// (until `end`): what waits for a time of its own (its backoff, a refused
// message's next round) or for an outage's next try is tried again at each
// round. They come evenly, at most `step` apart (the outages' first step),
// from the stop's first try to the middle of the wait's last half step, so a
// side that answers again until then gets what memory holds, and one that
// stays away is asked once a round. Not thread-safe: kept by the thread that
// retries.
class StopRounds {
public:
    using Clock = std::chrono::steady_clock;

    StopRounds(RetryBackoff::Duration step, Clock::time_point end,
               Clock::time_point now = Clock::now()) {
        const auto span = end - now - step / 4;
        if (step <= Clock::duration::zero() || span <= Clock::duration::zero()) {
            return;
        }
        left_ = static_cast<int>((span + step - Clock::duration(1)) / step);
        spacing_ = span / left_;
        next_ = now + spacing_;
    }

    // True once at each round's time. A round the caller came too late for
    // is not made up with a second one right behind it.
    bool Due(Clock::time_point now = Clock::now()) {
        if (left_ == 0 || now < next_) {
            return false;
        }
        --left_;
        next_ = std::max(next_ + spacing_, now + spacing_ / 2);
        return true;
    }

private:
    int left_ = 0;
    Clock::duration spacing_{};
    Clock::time_point next_{};
};

}  // namespace taliq::logic
