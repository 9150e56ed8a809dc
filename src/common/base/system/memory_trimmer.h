#pragma once

// Gives the memory a burst of work freed back to the system. The C library
// keeps what is freed in its arenas for the next allocations, so a service
// that met one burst would keep that burst's high-water mark while it idles;
// malloc_trim returns the whole free pages of every arena.
//
// Drained may be called from any thread, as often as work drains. The trims
// run on the thread given at construction, which must have an I/O loop, at
// most once per min_interval: a trim walks every arena under its lock, so it
// stays off the threads that do the work, and drains that follow one another
// closely are trimmed once, at the end of the interval.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace taliq::base {

class Thread;

struct MemoryTrimmerOptions {
    // The least time between two trims (a burst that keeps draining and
    // filling again is trimmed at this pace at most).
    std::chrono::steady_clock::duration min_interval = std::chrono::seconds(5);
    // What gives the memory back; null: malloc_trim(0). Tests count calls.
    std::function<void()> trim;
};

class MemoryTrimmer : public std::enable_shared_from_this<MemoryTrimmer> {
public:
    MemoryTrimmer(std::shared_ptr<Thread> thread, MemoryTrimmerOptions options = {});
    // Cancels a trim that waits for its interval.
    ~MemoryTrimmer();

    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // The work that allocated has drained (its queues are empty): trims now,
    // or at the end of the interval when the last trim was within it. Any
    // thread; one atomic exchange while a trim is already due.
    void Drained();

    // Trims done. Any thread.
    std::uint64_t trims() const { return trims_.load(); }

private:
    struct Timer;
    using TimePoint = std::chrono::steady_clock::time_point;

    // The thread's: trims now or arms the timer for the interval's end.
    void Schedule();
    void Trim();

    const std::shared_ptr<Thread> thread_;
    const MemoryTrimmerOptions options_;
    // A drain is posted or waits for the timer; cleared just before the trim,
    // so a drain during it is trimmed after it.
    std::atomic<bool> due_{false};
    std::atomic<std::uint64_t> trims_{0};
    // The thread's only.
    std::shared_ptr<Timer> timer_;
    bool trimmed_ = false;
    TimePoint last_trim_;
};

}  // namespace taliq::base
