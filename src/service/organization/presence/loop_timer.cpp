/*
 * Binds one Boost.Asio steady timer to the I/O loop it shares ownership of. Post queues work on
 * that loop, and Wait and Cancel are then called from there, so the timer needs no lock.
 */
#include "service/organization/presence/loop_timer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace taliq::logic {

struct LoopTimer::Impl {
    explicit Impl(std::shared_ptr<base::IoService> io) : io(std::move(io)), timer(*this->io) {}
    // Declared first: the loop outlives the timer bound to it.
    std::shared_ptr<base::IoService> io;
    boost::asio::steady_timer timer;
};

std::unique_ptr<LoopTimer> LoopTimer::On(const std::shared_ptr<base::Thread>& thread) {
    auto io = thread ? thread->GetIoService() : nullptr;
    return io ? std::make_unique<LoopTimer>(std::move(io)) : nullptr;
}

LoopTimer::LoopTimer(std::shared_ptr<base::IoService> io)
    : impl_(std::make_unique<Impl>(std::move(io))) {}

LoopTimer::~LoopTimer() = default;

void LoopTimer::Post(std::function<void()> task) { boost::asio::post(*impl_->io, std::move(task)); }

void LoopTimer::Wait(std::chrono::steady_clock::duration delay,
                     std::function<void(bool aborted)> done) {
    // Setting a new expiry cancels a pending wait, whose handler is then queued with
    // operation_aborted.
    impl_->timer.expires_after(delay);
    impl_->timer.async_wait([done = std::move(done)](const boost::system::error_code& error) {
        done(error == boost::asio::error::operation_aborted);
    });
}

// A wait that has already expired may have its handler queued and still reports false, so
// OnlineStatusMonitor also checks its own stopped_.
void LoopTimer::Cancel() { impl_->timer.cancel(); }

}  // namespace taliq::logic
