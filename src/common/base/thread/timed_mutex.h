#pragma once

#include <chrono>
#include <mutex>

namespace taliq::base {

// A mutex whose wait may be bounded, for a caller that must not wait for a
// holder for ever (an exit). Used in place of std::timed_mutex: its bounded
// wait becomes pthread_mutex_clocklock, which ThreadSanitizer (as shipped with
// g++ 12) does not intercept, so a lock taken that way is invisible to it:
// every access under it reads as a race, and a real race beside it is hidden.
// This one is made only of calls ThreadSanitizer sees: the plain lock, and a
// bounded wait that polls try_lock against a steady-clock deadline. The
// bounded wait is not fair: a holder that lets go and takes the lock again at
// once may keep it from the waiter until the deadline.
class TimedMutex {
public:
    using Clock = std::chrono::steady_clock;

    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    // Waits at least `wait` for the lock (rounded up to the clock's tick);
    // false when it did not come.
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        return try_lock_until(Clock::now() + std::chrono::ceil<Clock::duration>(wait));
    }
    // Only a steady-clock deadline: a wall-clock one moves with the clock.
    bool try_lock_until(Clock::time_point deadline);

private:
    std::mutex mutex_;
};

}  // namespace taliq::base
