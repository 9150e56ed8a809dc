#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "common/base/thread/thread.h"

namespace taliq::base {

struct TaskThreadOptions {
    // How long the thread, woken from idle by a post, lets more tasks gather
    // before it runs them: tasks that need not run at once (log lines) then
    // cost one wake-up per batch instead of one each. Zero runs them at once.
    std::chrono::microseconds gather{0};
    // A gathering thread starts at once when this many tasks wait.
    std::size_t gather_limit = 256;
    // Runs on the thread after each batch, once nothing more is queued (the
    // log flushes its files there, once per batch instead of once per line).
    std::function<void()> after_batch;
};

// An operating-system thread that runs posted tasks one at a time, in posting
// order, with no I/O loop. Any thread may post; a post wakes the thread only
// when it sleeps with nothing queued, so a busy thread takes further tasks in
// the batch it is running.
class TaskThread : public Thread {
public:
    explicit TaskThread(std::string name, TaskThreadOptions options = {});
    // Stops, joins and releases a thread that is still running.
    ~TaskThread() override;

    void Stop() override;
    void Finish() override;
    void Join() override;
    void Release() override;
    void Post(Task task) override;
    // Starts the batch at once when the thread is gathering (a caller waits
    // for it, as the log's Flush does); then posts as Post.
    void PostUrgent(Task task);
    std::shared_ptr<IoService> GetIoService() override { return nullptr; }
    ThreadId Run() override;

private:
    // What the running thread uses, apart from this object: a thread that
    // drops the last reference to itself from one of its tasks ends after it.
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace taliq::base
