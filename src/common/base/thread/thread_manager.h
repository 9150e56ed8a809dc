#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/thread/thread.h"

namespace taliq::base {

// Owner of the program's threads: the adopted main thread, six named worker
// threads and a pool of generic threads lent to named jobs.
class ThreadManager {
public:
    static constexpr std::size_t kMaxGenericThreads = 20;

    // The process-wide manager, made on first call.
    static std::shared_ptr<ThreadManager> Instance();

    ThreadManager() = default;
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Adopts the calling thread as "UIThread" and starts the six workers.
    // Throws when the system refuses one what it needs (see TryStart).
    void Start();
    // As Start, unless the system refuses a worker what it needs (a thread,
    // descriptors for its loop): then those already started are stopped and
    // let go, so their descriptors come back, and the refusal is returned.
    std::optional<ThreadRefusal> TryStart();
    // Runs what the threads have queued, for a stop that must not drop it:
    // the UIThread's tasks (through the calling thread's loop, so call it on
    // the UIThread), then each worker's, in the order work flows between
    // them (answers off the network, then the threads that record them),
    // `rounds` times over, so what one posts to another runs too. Each wait
    // is bounded by `bound`: a thread that does not get to it is left behind.
    void RunQueued(int rounds = 3, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Called on the UIThread (a stop waiting there for work posted to it):
    // runs the tasks it holds now. Elsewhere nothing.
    void RunUiThreadPending();
    // Stops every thread at once (queued tasks are dropped), then joins them.
    void Stop();

    // Starts a worker into `slot`; a worker the system refuses leaves the
    // slot as it was and says why.
    std::optional<ThreadRefusal> CreateThread(const char* name, std::shared_ptr<Thread>& slot);
    // The thread whose tasks the caller runs; the UIThread for any thread this
    // manager did not create.
    std::shared_ptr<Thread> GetCurrentThread();
    // A pool thread for the job; when the system refuses a new one, the
    // least loaded one there is (the UIThread while there is none), logged.
    std::shared_ptr<Thread> GetGenericThread(const char* job_name);

    // The slots, read directly by the components that post to them.
    std::shared_ptr<Thread> ui_thread;
    std::shared_ptr<Thread> logic_thread;
    std::shared_ptr<Thread> send_message_thread;
    std::shared_ptr<Thread> receive_message_thread;
    std::shared_ptr<Thread> send_file_thread;
    std::shared_ptr<Thread> receive_file_thread;
    std::shared_ptr<Thread> network_thread;

private:
    struct PoolEntry {
        std::shared_ptr<Thread> thread;
        std::int32_t load;
    };

    // Called with the pool mutex held; null when the system refused it.
    std::shared_ptr<Thread> AddGenericThread(const char* job_name);

    std::atomic<bool> stopping_{false};
    std::mutex pool_mutex_;
    std::vector<PoolEntry> pool_;
    std::mutex map_mutex_;
    std::map<ThreadId, std::shared_ptr<Thread>> threads_by_id_;
};

}  // namespace taliq::base
