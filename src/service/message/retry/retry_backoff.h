#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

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

// A message whose own attempt keeps finding the other side away while that
// side answers everything else is failing for what it carries: at this many
// such failures it is taken as refused, so it cannot hold its conversation
// for ever.
inline constexpr std::uint32_t kLoneFailuresRefused = 5;

// An item's attempt found its side away. It counts against the item (toward
// kLoneFailuresRefused) only when the failure was the attempt's own answer
// (`own_answer`: an answer that was a failure, its own call timing out) and
// the side answered other calls since the item was queued or last failed so
// (`answers`, the side's count of answers, against `seen`, which moves on):
// an outage of the side, however long, never counts. Both directions use it,
// so the rule is kept once. True when this failure counted.
inline bool CountLoneFailure(bool own_answer, std::uint64_t answers, std::uint64_t& seen,
                             std::uint32_t& count) {
    const bool counted = own_answer && answers > seen;
    seen = answers;
    if (counted) {
        ++count;
    }
    return counted;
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

}  // namespace taliq::logic
