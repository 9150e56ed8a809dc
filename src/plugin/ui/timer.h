#pragma once

// Repeating timers of the wizard's main thread. They wait in a scheduler: the
// main loop (GLib's default context, which the GTK loop runs) in the program,
// a fake clock in tests. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace taliq::ui {

class TimerScheduler {
public:
    virtual ~TimerScheduler() = default;
    // Calls `fire` every `interval` until cancelled; returns the id.
    virtual std::uint64_t Schedule(std::chrono::milliseconds interval,
                                   std::function<void()> fire) = 0;
    virtual void Cancel(std::uint64_t id) = 0;
};

// Timers in GLib's default main context.
std::shared_ptr<TimerScheduler> MakeMainLoopTimerScheduler();

// A clock that moves only when told. Advance fires every timer that falls due,
// in time order (timers due at the same time in the order they were armed),
// on the calling thread; a timer armed or cancelled by a callback takes effect
// at once.
class FakeTimerScheduler : public TimerScheduler {
public:
    std::uint64_t Schedule(std::chrono::milliseconds interval, std::function<void()> fire) override;
    void Cancel(std::uint64_t id) override;
    void Advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return now_; }
    std::size_t armed() const { return timers_.size(); }

private:
    struct Entry {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds due;
        std::function<void()> fire;
    };
    std::chrono::milliseconds now_{0};
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> timers_;
};

// The scheduler new timers use; the main loop's unless set.
void SetTimerScheduler(std::shared_ptr<TimerScheduler> scheduler);
std::shared_ptr<TimerScheduler> CurrentTimerScheduler();

}  // namespace taliq::ui

namespace zaf {

// A repeating timer that calls its callback on the main thread until stopped.
// Destroying it stops it.
class Timer {
public:
    explicit Timer(std::chrono::milliseconds interval);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetCallback(std::function<void(Timer&)> callback) { callback_ = std::move(callback); }
    // Arms the timer; arming an armed timer starts its interval anew.
    void Start();
    void Stop();
    bool IsRunning() const { return id_ != 0; }
    std::chrono::milliseconds interval() const { return interval_; }

private:
    std::chrono::milliseconds interval_;
    std::function<void(Timer&)> callback_;
    std::shared_ptr<taliq::ui::TimerScheduler> scheduler_;
    std::uint64_t id_ = 0;
};

}  // namespace zaf
