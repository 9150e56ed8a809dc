#include "common/base/thread/asio_thread.h"
#include "common/base/thread/worker_end.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <optional>

#include "platform/crash_dumper/crash_dumper.h"

namespace taliq::base {

using WorkGuard = boost::asio::executor_work_guard<IoService::executor_type>;

namespace {

// io_context::shutdown (destroy every pending handler, keep the object) is
// protected; only its destructor calls it.
struct LoopShutdown : IoService {
    static void Run(IoService& io) {
        void (boost::asio::execution_context::*const shutdown_member)() = &LoopShutdown::shutdown;
        (io.*shutdown_member)();
    }
};

}  // namespace

struct AsioThread::Loop {
    Loop() {
        // The loop's reactor (its epoll, interrupter and timer descriptors)
        // is made by the first timer or socket: made here, a refusal comes
        // with the thread's start instead of out of some task later on.
        boost::asio::steady_timer reactor_now(*io);
    }

    std::shared_ptr<IoService> io = std::make_shared<IoService>();
    std::optional<WorkGuard> work{io->get_executor()};
};

AsioThread::AsioThread(std::string name) : Thread(std::move(name)) {}

AsioThread::~AsioThread() {
    if (EndForDestruction(*this, thread_)) {
        Release();
    }
}

ThreadId AsioThread::Run() {
    // Both throw when the system refuses what they need: the loop its
    // descriptors, the thread itself. Nothing is kept of a refused start.
    auto loop = std::make_shared<Loop>();
    std::promise<ThreadId> started;
    auto id = started.get_future();
    thread_ = std::thread([io = loop->io, started = std::move(started)]() mutable {
        // A stack overflow on this thread still leaves a crash dump.
        platform::ThreadSignalStack signal_stack;
        started.set_value(platform::CurrentThreadId());
        io->run();
    });
    {
        std::lock_guard lock(mutex_);
        loop_ = loop;
    }
    return id.get();
}

void AsioThread::Post(Task task) {
    // Before Run there is no loop and the task is dropped; after Stop it is
    // queued on a loop that never runs again, after Release dropped. Posted
    // under the lock so that nothing reaches a loop being released.
    std::lock_guard lock(mutex_);
    if (loop_ && !released_) {
        boost::asio::post(*loop_->io, std::move(task));
    }
}

void AsioThread::Stop() {
    std::lock_guard lock(mutex_);
    if (loop_) {
        loop_->io->stop();
    }
}

void AsioThread::Finish() {
    std::lock_guard lock(mutex_);
    if (loop_) {
        loop_->work.reset();
    }
}

void AsioThread::Join() {
    JoinUnlessCurrent(thread_);
}

void AsioThread::Release() {
    if (thread_.joinable()) {
        return;  // still running, or never joined: its loop is its own
    }
    std::shared_ptr<IoService> io;
    {
        std::lock_guard lock(mutex_);
        if (!loop_ || released_) {
            return;
        }
        released_ = true;
        io = loop_->io;
    }
    // Outside the lock: a handler being destroyed may post to this thread
    // (dropped) or stop it. The loop object stays for those that hold it, so a
    // timer or socket made on it later is still valid; nothing runs it.
    LoopShutdown::Run(*io);
}

std::shared_ptr<IoService> AsioThread::GetIoService() {
    std::lock_guard lock(mutex_);
    return loop_ ? loop_->io : nullptr;
}

}  // namespace taliq::base
