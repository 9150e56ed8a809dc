#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/threads/threads.h"

namespace boost::asio {
class io_context;
}

namespace taliq::base {

using Task = std::function<void()>;
using ThreadId = platform::ThreadId;
using IoService = boost::asio::io_context;

// A thread the system refused what it needs to run (a thread, descriptors
// for its loop): which one, and why in the system's words.
struct ThreadRefusal {
    std::string thread;
    std::string reason;
};

// A worker that runs posted tasks one at a time, in posting order.
class Thread : public std::enable_shared_from_this<Thread> {
public:
    explicit Thread(std::string name);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Ends task processing now; queued tasks are not run.
    virtual void Stop() = 0;
    // Runs what is queued and pending, then ends.
    virtual void Finish() = 0;
    virtual void Join() = 0;
    // After Join: destroys what is still queued on the thread's loop (on the
    // calling thread) and drops every later Post, so objects that a pending
    // task or wait holds, and that hold this thread, are freed. Does nothing
    // while the thread runs.
    virtual void Release() {}
    virtual void Post(Task task) = 0;
    // The thread's I/O loop, or null when it has none.
    virtual std::shared_ptr<IoService> GetIoService() = 0;
    // Starts processing; returns the id of the thread that runs the tasks.
    virtual ThreadId Run() = 0;

    // Run, then name the thread from its own first task. Throws what Run
    // throws when the system refuses the thread what it needs.
    void Start();
    // As Start; a start the system refuses leaves the thread as never
    // started and says why.
    std::optional<ThreadRefusal> TryStart();

    const std::string& name() const { return name_; }
    // 0 until Start.
    ThreadId id() const { return id_.load(); }

private:
    std::atomic<ThreadId> id_{0};
    std::string name_;
};

void SetThreadName(const std::string& name);

// Marks the calling thread as one that must never wait for another program
// (the network thread: every transfer of the process runs on it). Calls that
// would wait for a peer give up at once there instead.
void MarkCurrentThreadNonBlocking();
bool CurrentThreadMayBlock();

}  // namespace taliq::base
