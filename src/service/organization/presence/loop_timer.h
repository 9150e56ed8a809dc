#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/base/thread/thread.h"

namespace taliq::logic {

// A steady timer on a worker thread's I/O loop, for an object whose waits all
// run on that thread. It keeps the loop alive as long as itself, so it may be
// destroyed after the thread stopped.
class LoopTimer {
public:
    // Null when the thread is missing or has no loop.
    static std::unique_ptr<LoopTimer> On(const std::shared_ptr<base::Thread>& thread);

    explicit LoopTimer(std::shared_ptr<base::IoService> io);
    // Cancels a pending wait.
    ~LoopTimer();

    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Any thread: runs `task` on the loop's thread, after what was posted before.
    void Post(std::function<void()> task);
    // Loop thread only. `done` gets whether the wait was cancelled, by Cancel
    // or by a newer Wait.
    void Wait(std::chrono::steady_clock::duration delay, std::function<void(bool aborted)> done);
    void Cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace taliq::logic
