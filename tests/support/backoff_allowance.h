#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace taliq::test {

// The backoff of one waiting conversation: the wait before its `n`-th retry
// (1 = the first), doubling from `first` up to `longest`.
inline std::chrono::milliseconds BackoffStep(int n, std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest) {
    std::chrono::milliseconds step = first;
    for (int i = 1; i < n && step < longest; ++i) {
        step *= 2;
    }
    return std::min(step, longest);
}

// The most requests a conversation that waits on its backoff can make in
// `window` from its first: each retry comes a whole step after the one
// before. `slack` (0 to 1) shortens every step, for the timers' grain.
inline std::size_t MostRequests(std::chrono::milliseconds window,
                                std::chrono::milliseconds first,
                                std::chrono::milliseconds longest, double slack) {
    std::size_t requests = 1;
    std::chrono::milliseconds spent{0};
    for (int n = 1;; ++n) {
        spent += std::chrono::duration_cast<std::chrono::milliseconds>(
            BackoffStep(n, first, longest) * (1.0 - slack));
        if (spent > window) {
            return requests;
        }
        ++requests;
    }
}

// The most tries a stop makes of a side that stays away in its wait of
// `window`: the first at once, then one a round, the rounds at most `step`
// apart up to the middle of the wait's last half step.
inline std::size_t StopTries(std::chrono::milliseconds window, std::chrono::milliseconds step) {
    const std::chrono::milliseconds span = window - step / 4;
    if (span <= std::chrono::milliseconds::zero()) {
        return 1;
    }
    return 1 + static_cast<std::size_t>((span.count() + step.count() - 1) / step.count());
}

}  // namespace taliq::test
