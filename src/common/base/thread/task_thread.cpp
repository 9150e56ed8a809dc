#include "common/base/thread/task_thread.h"
#include "common/base/thread/worker_end.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "platform/crash_dumper/crash_dumper.h"

namespace taliq::base {

struct TaskThread::Core {
    enum class State { kNotStarted, kRunning, kFinishing, kStopped, kReleased };

    explicit Core(TaskThreadOptions given) : options(std::move(given)) {}

    void Enqueue(Task task, bool urgent_task) {
        bool notify = false;
        {
            std::lock_guard lock(mutex);
            // Before Run dropped; after Stop kept unrun until Release; after
            // Release dropped.
            if (state == State::kNotStarted || state == State::kReleased) {
                return;
            }
            queue.push_back(std::move(task));
            urgent = urgent || urgent_task;
            if (idle) {
                idle = false;
                notify = true;
            } else if (gathering && (urgent || queue.size() >= options.gather_limit)) {
                gathering = false;
                notify = true;
            }
        }
        if (notify) {
            wake.notify_one();
        }
    }

    // Waits for the first task, then, woken from idle, lets more gather.
    // False when the thread is to end. Called with the lock held.
    bool WaitForBatch(std::unique_lock<std::mutex>& lock) {
        bool woke = false;
        while (queue.empty() && state == State::kRunning) {
            idle = true;
            wake.wait(lock);
            idle = false;
            woke = true;
        }
        if (woke && options.gather.count() > 0 && state == State::kRunning && !urgent &&
            queue.size() < options.gather_limit) {
            gathering = true;
            wake.wait_for(lock, options.gather, [this] {
                return urgent || state != State::kRunning || queue.size() >= options.gather_limit;
            });
            gathering = false;
        }
        urgent = false;
        return !queue.empty() && (state == State::kRunning || state == State::kFinishing);
    }

    void Loop() {
        std::deque<Task> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (!WaitForBatch(lock)) {
                    return;
                }
                batch.swap(queue);
            }
            while (!batch.empty() && !stopped.load(std::memory_order_relaxed)) {
                Task task = std::move(batch.front());
                batch.pop_front();
                if (task) {
                    task();
                }
            }
            if (!batch.empty()) {
                // Stopped within the batch: what it did not run waits for
                // Release, in order, as later posts do.
                std::lock_guard lock(mutex);
                while (!batch.empty()) {
                    queue.push_front(std::move(batch.back()));
                    batch.pop_back();
                }
                return;
            }
            if (options.after_batch) {
                bool more;
                {
                    std::lock_guard lock(mutex);
                    more = !queue.empty();
                }
                if (!more) {
                    options.after_batch();
                }
            }
        }
    }

    const TaskThreadOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    State state = State::kNotStarted;
    // Read by the running batch without the lock.
    std::atomic<bool> stopped{false};
    // The thread waits with nothing queued: the next post wakes it.
    bool idle = false;
    // The thread waits while tasks gather: only an urgent post or a full
    // batch wakes it.
    bool gathering = false;
    bool urgent = false;
};

TaskThread::TaskThread(std::string name, TaskThreadOptions options)
    : Thread(std::move(name)), core_(std::make_shared<Core>(std::move(options))) {}

TaskThread::~TaskThread() {
    if (EndForDestruction(*this, thread_)) {
        Release();
    }
}

ThreadId TaskThread::Run() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::kNotStarted) {
            return id();
        }
        core_->state = Core::State::kRunning;
    }
    std::promise<ThreadId> started;
    auto id = started.get_future();
    try {
        thread_ = std::thread([core = core_, started = std::move(started)]() mutable {
            // A stack overflow on this thread still leaves a crash dump.
            platform::ThreadSignalStack signal_stack;
            started.set_value(platform::CurrentThreadId());
            core->Loop();
        });
    } catch (...) {
        // Refused a thread: as never started, posts dropped.
        std::lock_guard lock(core_->mutex);
        core_->state = Core::State::kNotStarted;
        throw;
    }
    return id.get();
}

void TaskThread::Post(Task task) {
    core_->Enqueue(std::move(task), false);
}

void TaskThread::PostUrgent(Task task) {
    core_->Enqueue(std::move(task), true);
}

void TaskThread::Stop() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::kRunning && core_->state != Core::State::kFinishing) {
            return;
        }
        core_->state = Core::State::kStopped;
        core_->stopped = true;
    }
    core_->wake.notify_all();
}

void TaskThread::Finish() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::kRunning) {
            return;
        }
        core_->state = Core::State::kFinishing;
    }
    core_->wake.notify_all();
}

void TaskThread::Join() {
    JoinUnlessCurrent(thread_);
}

void TaskThread::Release() {
    if (thread_.joinable()) {
        return;  // still running, or never joined: its queue is its own
    }
    std::deque<Task> dropped;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state == Core::State::kReleased) {
            return;
        }
        core_->state = Core::State::kReleased;
        dropped.swap(core_->queue);
    }
    // Destroyed outside the lock: a task's objects may post here (dropped).
}

}  // namespace taliq::base
