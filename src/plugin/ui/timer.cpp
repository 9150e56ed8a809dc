/*
 * Runs repeating callbacks on one of two clocks: GLib timeout sources, or a fake clock stepped by
 * Advance. A zaf::Timer asks for the current scheduler at each Start and keeps it with the
 * returned id, so Stop cancels where the timer was armed even after SetTimerScheduler has put
 * another in place. Id 0 stands for not armed.
 */
#include "plugin/ui/timer.h"

#include <glib.h>

#include <mutex>

namespace taliq::ui {
namespace {

class MainLoopTimerScheduler : public TimerScheduler {
public:
    std::uint64_t Schedule(std::chrono::milliseconds interval,
                           std::function<void()> fire) override {
        // GLib owns this heap copy: the destroy function frees it when the source is removed, and
        // if a running callback cancels its own timer, the copy lasts until that callback returns.
        auto* holder = new std::function<void()>(std::move(fire));
        // An interval of 0 or less becomes 1 ms, since a negative count would turn into a huge
        // unsigned value.
        const guint interval_ms = static_cast<guint>(std::max<std::int64_t>(1, interval.count()));
        return g_timeout_add_full(
            G_PRIORITY_DEFAULT, interval_ms,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void Cancel(std::uint64_t id) override {
        if (id != 0) {
            g_source_remove(static_cast<guint>(id));
        }
    }
};

std::mutex scheduler_mutex;
std::shared_ptr<TimerScheduler>& Scheduler() {
    static std::shared_ptr<TimerScheduler> scheduler;
    return scheduler;
}

}  // namespace

std::shared_ptr<TimerScheduler> MakeMainLoopTimerScheduler() {
    return std::make_shared<MainLoopTimerScheduler>();
}

void SetTimerScheduler(std::shared_ptr<TimerScheduler> scheduler) {
    std::lock_guard lock(scheduler_mutex);
    Scheduler() = std::move(scheduler);
}

std::shared_ptr<TimerScheduler> CurrentTimerScheduler() {
    std::lock_guard lock(scheduler_mutex);
    if (!Scheduler()) {
        Scheduler() = MakeMainLoopTimerScheduler();
    }
    return Scheduler();
}

std::uint64_t FakeTimerScheduler::Schedule(std::chrono::milliseconds interval,
                                           std::function<void()> fire) {
    const std::uint64_t id = next_id_++;
    timers_[id] = Entry{interval, now_ + interval, std::move(fire)};
    return id;
}

void FakeTimerScheduler::Cancel(std::uint64_t id) { timers_.erase(id); }

void FakeTimerScheduler::Advance(std::chrono::milliseconds by) {
    const auto end = now_ + by;
    for (;;) {
        // The earliest due timer; ids break ties, so the first armed fires first.
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == timers_.end()) {
            break;
        }
        now_ = next->second.due;
        // Moved on before the call, so the timer repeats: a 30 ms timer armed at 0 fires at 30, 60
        // and 90 in Advance(100). The 1 ms floor lets the loop end for a zero interval.
        next->second.due += std::max(next->second.interval, std::chrono::milliseconds(1));
        // The callback may cancel this timer or arm others.
        auto fire = next->second.fire;
        fire();
    }
    // Callbacks saw now_ at their own due time; the rest of the span passes here.
    now_ = end;
}

}  // namespace taliq::ui

namespace zaf {

Timer::Timer(std::chrono::milliseconds interval) : interval_(interval) {}

Timer::~Timer() { Stop(); }

void Timer::Start() {
    Stop();
    scheduler_ = taliq::ui::CurrentTimerScheduler();
    // Capturing a bare this relies on the destructor cancelling the timer.
    id_ = scheduler_->Schedule(interval_, [this] {
        if (callback_) {
            callback_(*this);
        }
    });
}

void Timer::Stop() {
    if (id_ != 0 && scheduler_) {
        scheduler_->Cancel(id_);
    }
    id_ = 0;
}

}  // namespace zaf
