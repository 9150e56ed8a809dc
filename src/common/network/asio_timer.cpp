#include "common/network/asio_timer.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace taliq::network {

using Clock = std::chrono::steady_clock;

// libcurl moves its time-out after nearly every call. Re-arming the loop's
// timer each time is a system call, so the one pending wait is kept and only
// brought forward: when it fires early it re-arms for the wanted deadline. A
// time-out due now is one task on the loop however often it is asked for
// before that task runs (libcurl asks again for each transfer it is given).
struct AsioTimer::State {
    explicit State(boost::asio::io_context& io_service) : io(io_service), timer(io_service) {}
    boost::asio::io_context& io;
    boost::asio::steady_timer timer;
    bool due_now = false;     // the callback is wanted from the loop's next turn
    bool due_queued = false;  // a task for it is queued on the loop
    bool armed = false;       // a deadline is wanted
    Clock::time_point deadline;
    bool waiting = false;           // the asio timer has a wait pending
    std::uint64_t wait_number = 0;  // which wait is the pending one
    Clock::time_point wait_expiry;
    std::function<void()> callback;
};

namespace {

void Arm(const std::shared_ptr<AsioTimer::State>& state);

void OnExpired(const std::weak_ptr<AsioTimer::State>& weak, std::uint64_t wait_number,
               const boost::system::error_code& error) {
    auto state = weak.lock();
    // A wait replaced by a later one ends as cancelled; the later one is
    // still pending and stays in charge.
    if (!state || wait_number != state->wait_number) {
        return;
    }
    state->waiting = false;
    if (!state->armed) {
        return;
    }
    if (error != boost::asio::error::operation_aborted && Clock::now() >= state->deadline) {
        state->armed = false;
        std::function<void()> callback = state->callback;
        callback();
        return;
    }
    Arm(state);
}

// libcurl hands out its time-outs in whole milliseconds, so the same deadline
// seen again a moment later looks up to a millisecond earlier. A pending wait
// that late at most is kept rather than re-armed.
constexpr auto kSlack = std::chrono::milliseconds(1);

void Arm(const std::shared_ptr<AsioTimer::State>& state) {
    if (state->waiting && state->wait_expiry <= state->deadline + kSlack) {
        return;
    }
    // Moving the expiry cancels the pending wait; its handler then finds a
    // newer wait in charge and does nothing.
    state->timer.expires_at(state->deadline);
    state->wait_expiry = state->deadline;
    state->waiting = true;
    std::uint64_t wait_number = ++state->wait_number;
    std::weak_ptr<AsioTimer::State> weak = state;
    state->timer.async_wait([weak, wait_number](const boost::system::error_code& error) {
        OnExpired(weak, wait_number, error);
    });
}

}  // namespace

AsioTimer::AsioTimer(boost::asio::io_context& io_service)
    : state_(std::make_shared<State>(io_service)) {}

AsioTimer::~AsioTimer() {
    Stop();
    boost::system::error_code ignored;
    state_->timer.cancel(ignored);
}

void AsioTimer::Start(std::int32_t timeout_ms, const std::function<void()>& callback) {
    state_->callback = callback;
    if (timeout_ms <= 0) {
        // Due now: run from the loop without touching the timer. Deferred
        // rather than posted: from the loop's own thread it then waits in that
        // thread's queue and does not interrupt the loop's poll.
        state_->armed = false;
        state_->due_now = true;
        if (state_->due_queued) {
            return;
        }
        state_->due_queued = true;
        std::weak_ptr<State> weak = state_;
        boost::asio::defer(state_->io, [weak] {
            auto state = weak.lock();
            if (!state) {
                return;
            }
            state->due_queued = false;
            if (state->due_now) {
                state->due_now = false;
                std::function<void()> callback = state->callback;
                callback();
            }
        });
        return;
    }
    state_->due_now = false;
    state_->armed = true;
    state_->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Arm(state_);
}

void AsioTimer::Stop() {
    state_->due_now = false;
    state_->armed = false;
}

}  // namespace taliq::network
