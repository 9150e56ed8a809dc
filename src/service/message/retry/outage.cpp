#include "service/message/retry/outage.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/network/cgi_session.h"

namespace taliq::logic {

// Shared with the pending wait's handler and the cgi answer's callback, which
// may run after the Outage is gone (the loop outlives it): they then find no
// owner.
struct Outage::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
    Outage* owner = nullptr;
    // The wait that counts; a cancelled one whose handler was already queued
    // carries an older number and does nothing.
    std::uint64_t generation = 0;
    bool armed = false;
    // A callback for the next cgi answer is registered.
    bool cgi_watched = false;
};

Outage::Outage(base::IoService& io, Duration first, Duration longest, std::function<bool()> offer)
    : timer_(std::make_shared<Timer>(io)), backoff_(first, longest), offer_(std::move(offer)) {
    timer_->owner = this;
}

Outage::~Outage() {
    timer_->owner = nullptr;
    timer_->armed = false;
    timer_->timer.cancel();
}

Outage::Start Outage::TryStart(Ticket& ticket) {
    if (!away_) {
        return Start::kGo;
    }
    if (probe_due_) {
        probe_due_ = false;
        out_ = ++tickets_;
        ticket = Ticket(out_);
        return Start::kProbe;
    }
    return Start::kWait;
}

void Outage::Failed(Ticket ticket) {
    if (IsOut(ticket)) {
        out_ = 0;
    } else if (out_ != 0) {
        // Begun before the outage, or a try of one that has ended: it failed
        // beside the try out now, whose own end arms the next wait, or a
        // second chain of tries would run.
        return;
    }
    away_ = true;
    unreached_ = false;
    if (probe_due_) {
        // A call that was no try failed while the try is due: what now waits
        // is offered it, rather than nothing.
        PostOffer();
    } else if (!timer_->armed) {
        Arm();
    }
}

void Outage::PostOffer() {
    boost::asio::post(timer_->timer.get_executor(), [weak = std::weak_ptr<Timer>(timer_)] {
        auto timer = weak.lock();
        if (timer && timer->owner != nullptr) {
            timer->owner->Offer();
        }
    });
}

void Outage::Offer() {
    if (!away_ || !probe_due_ || stopped_ || !offer_) {
        return;
    }
    if (!offer_()) {
        NoneWaiting();
    }
}

void Outage::NoneWaiting() {
    if (!away_ || !probe_due_ || out_ != 0) {
        return;
    }
    // Not kept due for whatever comes later: a waiter the owner failed to
    // offer it would wait for ever, and the next wait offers it anyway.
    probe_due_ = false;
    Arm();
}

void Outage::FailedUnreached(Ticket ticket, std::uint64_t cgi_answers_at_start) {
    if (!IsOut(ticket) && out_ != 0) {
        return;
    }
    Failed(ticket);
    unreached_ = true;
    if (network::CgiAnswersSeen() != cgi_answers_at_start) {
        // Taliq answered while this call was out, before its failure was
        // handled here: that answer would otherwise be lost.
        boost::asio::post(timer_->timer.get_executor(), [weak = std::weak_ptr<Timer>(timer_)] {
            auto timer = weak.lock();
            if (timer && timer->owner != nullptr && timer->owner->unreached_ && timer->armed) {
                timer->owner->OnWaitEnded();
            }
        });
        return;
    }
    WatchCgiAnswers();
}

void Outage::WatchCgiAnswers() {
    if (timer_->cgi_watched) {
        return;
    }
    timer_->cgi_watched = true;
    const std::uint64_t seen = network::CgiAnswersSeen();
    auto wake = [weak = std::weak_ptr<Timer>(timer_)] {
        auto timer = weak.lock();
        if (!timer) {
            return;
        }
        boost::asio::post(timer->timer.get_executor(), [weak] {
            auto timer = weak.lock();
            if (!timer) {
                return;
            }
            timer->cgi_watched = false;
            if (timer->owner != nullptr && timer->owner->unreached_ && timer->armed) {
                timer->owner->OnWaitEnded();
            }
        });
    };
    network::CallAtNextCgiAnswer(wake);
    if (network::CgiAnswersSeen() != seen) {
        // An answer between the read above and the registration found no
        // waiter: the wait ends as that answer would have ended it.
        wake();
    }
}

bool Outage::Through() {
    ++through_;
    return Back();
}

bool Outage::Back() {
    backoff_.Reset();
    if (timer_->armed) {
        timer_->armed = false;
        ++timer_->generation;
        timer_->timer.cancel();
    }
    probe_due_ = false;
    // Whatever ticket is out belongs to the outage that ends here: its end
    // arms nothing.
    out_ = 0;
    unreached_ = false;
    const bool ended = away_;
    away_ = false;
    return ended;
}

void Outage::Ended(Ticket ticket) {
    if (!IsOut(ticket)) {
        return;
    }
    out_ = 0;
    if (away_ && !timer_->armed && !probe_due_) {
        Arm();
    }
}

void Outage::Unused(Ticket ticket) {
    if (!IsOut(ticket)) {
        return;
    }
    out_ = 0;
    probe_due_ = true;
    // Posted: the owner is still in the middle of the attempt's end.
    PostOffer();
}

void Outage::OfferAgain() {
    if (away_ && probe_due_ && !stopped_) {
        Offer();
    }
}

void Outage::Resume() {
    hurried_ = false;
    if (!away_ || stopped_) {
        return;
    }
    if (probe_due_) {
        Offer();
    } else if (!timer_->armed && out_ == 0) {
        Arm();
    }
}

void Outage::Stop() {
    stopped_ = true;
    hurried_ = false;
    timer_->armed = false;
    ++timer_->generation;
    timer_->timer.cancel();
}

void Outage::Hurry() {
    stopped_ = false;
    hurried_ = true;
    if (!away_) {
        return;
    }
    backoff_.Reset();
    if (out_ != 0) {
        return;
    }
    if (timer_->armed) {
        timer_->armed = false;
        ++timer_->generation;
        timer_->timer.cancel();
    }
    probe_due_ = true;
    PostOffer();
}

bool Outage::wait_pending() const {
    return timer_->armed;
}

void Outage::Arm() {
    if (stopped_ || hurried_) {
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
        timer->owner->OnWaitEnded();
    });
}

void Outage::OnWaitEnded() {
    // Ended early by a cgi answer: the timer's own end is stale now.
    timer_->armed = false;
    ++timer_->generation;
    timer_->timer.cancel();
    ++waits_ended_;
    probe_due_ = true;
    Offer();
}

void WaitOwnStep(base::IoService& io, std::optional<Outage::Duration>& last,
                 Outage::Duration first, Outage::Duration longest,
                 std::function<void()> wait_ended) {
    const Outage::Duration wait = last ? std::min(*last * 2, longest) : first;
    last = wait;
    auto timer = std::make_shared<boost::asio::steady_timer>(io, wait);
    timer->async_wait([timer, wait_ended = std::move(wait_ended)](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) {
            wait_ended();
        }
    });
}

}  // namespace taliq::logic
