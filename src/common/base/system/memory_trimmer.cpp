#include "common/base/system/memory_trimmer.h"

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/thread/thread.h"

namespace taliq::base {

struct MemoryTrimmer::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

MemoryTrimmer::MemoryTrimmer(std::shared_ptr<Thread> thread, MemoryTrimmerOptions options)
    : thread_(std::move(thread)), options_(std::move(options)) {}

MemoryTrimmer::~MemoryTrimmer() {
    // The wait holds the trimmer weakly and its timer strongly: the timer is
    // cancelled on its own thread. Posted through the thread, which drops it
    // once its loop is released, so nothing is left queued on a loop that
    // never runs again.
    if (timer_ && thread_) {
        thread_->Post([timer = timer_] { timer->timer.cancel(); });
    }
}

void MemoryTrimmer::Drained() {
    if (due_.exchange(true)) {
        return;
    }
    auto io = thread_ ? thread_->GetIoService() : nullptr;
    if (!io) {
        due_.store(false);
        return;
    }
    std::weak_ptr<MemoryTrimmer> weak = weak_from_this();
    boost::asio::post(*io, [weak] {
        if (auto self = weak.lock()) {
            self->Schedule();
        }
    });
}

void MemoryTrimmer::Schedule() {
    const TimePoint now = std::chrono::steady_clock::now();
    if (!trimmed_ || now - last_trim_ >= options_.min_interval) {
        Trim();
        return;
    }
    auto io = thread_->GetIoService();
    if (!io) {
        due_.store(false);
        return;
    }
    if (!timer_) {
        timer_ = std::make_shared<Timer>(*io);
    }
    std::weak_ptr<MemoryTrimmer> weak = weak_from_this();
    timer_->timer.expires_at(last_trim_ + options_.min_interval);
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto self = weak.lock()) {
            self->Trim();
        }
    });
}

void MemoryTrimmer::Trim() {
    due_.store(false);
    trimmed_ = true;
    last_trim_ = std::chrono::steady_clock::now();
    if (options_.trim) {
        options_.trim();
    } else {
        malloc_trim(0);
    }
    trims_.fetch_add(1);
}

}  // namespace taliq::base
