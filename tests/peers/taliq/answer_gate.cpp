/*
 * Parks wake callbacks by token until Open runs and drops them; from then on Enter returns 0 and
 * stores nothing. Leave withdraws one callback. Changes to waiting_ notify WaitUntilWaiting.
 */
#include "peers/taliq/answer_gate.h"

namespace taliq::peer {

void AnswerGate::Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& [token, wake] : waiting_) {
        // Runs with mutex_ held, so a callback that calls into this gate would deadlock.
        wake();
    }
    waiting_.clear();
    changed_.notify_all();
}

bool AnswerGate::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t AnswerGate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool AnswerGate::WaitUntilWaiting(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_.size() >= count; });
}

std::uint64_t AnswerGate::Enter(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (open_) {
        return 0;
    }
    std::uint64_t token = next_token_++;
    waiting_.emplace(token, std::move(wake));
    changed_.notify_all();
    return token;
}

void AnswerGate::Leave(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    // After Open the token is gone, and Leave does nothing.
    if (waiting_.erase(token) != 0) {
        changed_.notify_all();
    }
}

}  // namespace taliq::peer
