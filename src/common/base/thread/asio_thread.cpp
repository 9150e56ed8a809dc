#include "common/base/thread/asio_thread.h"
#include "common/base/thread/worker_end.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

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

// Posted tasks wait in the loop's own queue and one handler runs them in
// order, woken through an eventfd written after the queue's lock is let go.
// boost::asio::post wakes a loop asleep in its poll while holding the loop's
// lock, and the woken thread's first step is to take that lock: most posts to
// a sleeping thread cost it a second sleep and wake.
struct AsioThread::Loop {
    std::shared_ptr<IoService> io = std::make_shared<IoService>();
    std::optional<WorkGuard> work{io->get_executor()};
    boost::asio::posix::stream_descriptor wake{*io};

    std::mutex mutex;
    std::vector<Task> tasks;
    // The batch being run, on the loop's thread: swapped with `tasks`, so
    // both keep their room and a post allocates nothing once they have grown.
    std::vector<Task> running;
    // A wake is on its way: later posts need not write again.
    bool wake_pending = false;
    // After Finish, or without an eventfd: posts go to the loop's own queue,
    // behind what is queued here.
    bool direct = false;

    // On the loop's thread from here on.
    void Arm() {
        wake.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& error) {
                            // Cancelled, or the loop is gone: `this` may be too.
                            if (error) {
                                return;
                            }
                            bool finishing = false;
                            {
                                std::lock_guard lock(mutex);
                                finishing = direct;
                            }
                            // Armed before the take below, so that a post after
                            // it wakes the loop again; not after Finish, whose
                            // task takes the rest and lets the loop end.
                            if (!finishing) {
                                Arm();
                            }
                            std::uint64_t count = 0;
                            [[maybe_unused]] const auto got = ::read(wake.native_handle(), &count, sizeof(count));
                            RunQueued();
                        });
    }

    void RunQueued() {
        {
            std::lock_guard lock(mutex);
            running.swap(tasks);
            wake_pending = false;
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            if (io->stopped()) {
                // Stopped by a task: the rest is never run, and waits with
                // what came after it for Release.
                std::lock_guard lock(mutex);
                tasks.insert(tasks.begin(), std::make_move_iterator(running.begin() + i),
                             std::make_move_iterator(running.end()));
                break;
            }
            running[i]();
            // Gone before the next one runs, as with a handler of the loop.
            running[i] = nullptr;
        }
        running.clear();
    }
};

AsioThread::AsioThread(std::string name) : Thread(std::move(name)) {}

AsioThread::~AsioThread() {
    if (EndForDestruction(*this, thread_)) {
        Release();
    }
}

ThreadId AsioThread::Run() {
    auto loop = std::make_shared<Loop>();
    std::promise<ThreadId> started;
    auto id = started.get_future();
    {
        std::lock_guard lock(mutex_);
        loop_ = loop;
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    boost::system::error_code error;
    if (fd >= 0) {
        loop->wake.assign(fd, error);
    }
    if (fd < 0 || error) {
        if (fd >= 0 && !loop->wake.is_open()) {
            ::close(fd);
        }
        loop->direct = true;
    } else {
        loop->Arm();
    }
    thread_ = std::thread([loop, started = std::move(started)]() mutable {
        // A stack overflow on this thread still leaves a crash dump.
        platform::ThreadSignalStack signal_stack;
        started.set_value(platform::CurrentThreadId());
        loop->io->run();
    });
    return id.get();
}

void AsioThread::Post(Task task) {
    // Before Run there is no loop and the task is dropped; after Stop it is
    // queued on a loop that never runs again, after Release dropped. Posted
    // under the lock so that nothing reaches a loop being released.
    std::lock_guard lock(mutex_);
    if (!loop_ || released_) {
        return;
    }
    Loop& loop = *loop_;
    bool wake = false;
    {
        std::lock_guard tasks_lock(loop.mutex);
        if (loop.direct) {
            boost::asio::post(*loop.io, std::move(task));
            return;
        }
        loop.tasks.push_back(std::move(task));
        wake = !loop.wake_pending;
        loop.wake_pending = true;
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(loop.wake.native_handle(), &one, sizeof(one));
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
    if (!loop_) {
        return;
    }
    Loop* loop = loop_.get();
    bool armed = false;
    {
        std::lock_guard tasks_lock(loop->mutex);
        armed = !loop->direct;
        loop->direct = true;
    }
    if (armed) {
        // What is queued runs first, then what is posted from now on; the
        // wait is let go, so the loop ends once nothing is left.
        boost::asio::post(*loop->io, [loop] {
            loop->wake.cancel();
            loop->RunQueued();
        });
    }
    loop->work.reset();
}

void AsioThread::Join() {
    JoinUnlessCurrent(thread_);
}

void AsioThread::Release() {
    if (thread_.joinable()) {
        return;  // still running, or never joined: its loop is its own
    }
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(mutex_);
        if (!loop_ || released_) {
            return;
        }
        released_ = true;
        loop = loop_;
    }
    // Outside the lock: a handler being destroyed may post to this thread
    // (dropped) or stop it. The loop object stays for those that hold it, so a
    // timer or socket made on it later is still valid; nothing runs it.
    LoopShutdown::Run(*loop->io);
    std::vector<Task> queued;
    {
        std::lock_guard lock(loop->mutex);
        queued.swap(loop->tasks);
    }
    queued.clear();
}

std::shared_ptr<IoService> AsioThread::GetIoService() {
    std::lock_guard lock(mutex_);
    return loop_ ? loop_->io : nullptr;
}

}  // namespace taliq::base
