#include "service/message/retry/outage.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace taliq::logic {

// Shared with the pending wait's handler, which may run after the Outage is
// gone (the loop outlives it): the handler then finds no owner.
struct Outage::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
    Outage* owner = nullptr;
    // The wait that counts; a cancelled one whose handler was already queued
    // carries an older number and does nothing.
    std::uint64_t generation = 0;
    bool armed = false;
};

Outage::Outage(base::IoService& io, Duration first, Duration longest, std::function<void()> retry)
    : timer_(std::make_shared<Timer>(io)), backoff_(first, longest), retry_(std::move(retry)) {
    timer_->owner = this;
}

Outage::~Outage() {
    timer_->owner = nullptr;
    timer_->armed = false;
    timer_->timer.cancel();
}

void Outage::Failed() {
    away_ = true;
    if (!timer_->armed) {
        Arm();
    }
}

bool Outage::Back() {
    backoff_.Reset();
    if (timer_->armed) {
        timer_->armed = false;
        ++timer_->generation;
        timer_->timer.cancel();
    }
    const bool ended = away_;
    away_ = false;
    return ended;
}

void Outage::Resume() {
    if (away_ && !timer_->armed) {
        Arm();
    }
}

void Outage::Stop() {
    stopped_ = true;
    timer_->armed = false;
    ++timer_->generation;
    timer_->timer.cancel();
}

bool Outage::wait_pending() const {
    return timer_->armed;
}

void Outage::Arm() {
    if (stopped_) {
        return;
    }
    timer_->armed = true;
    const std::uint64_t generation = ++timer_->generation;
    timer_->timer.expires_after(backoff_.Next());
    timer_->timer.async_wait([weak = std::weak_ptr<Timer>(timer_),
                              generation](const boost::system::error_code& error) {
        auto timer = weak.lock();
        if (!timer || error == boost::asio::error::operation_aborted || !timer->armed ||
            timer->generation != generation || timer->owner == nullptr) {
            return;
        }
        timer->armed = false;
        timer->owner->OnWaitEnded();
    });
}

void Outage::OnWaitEnded() {
    ++waits_ended_;
    if (retry_) {
        retry_();
    }
}

}  // namespace taliq::logic
