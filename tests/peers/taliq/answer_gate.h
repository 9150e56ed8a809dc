#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace taliq::peer {

// Holds answers back until a test opens it: the requests have arrived and
// been handled, their answers wait. An answer that meets an open gate goes at
// once. Shared between a test and the peer's I/O thread.
class AnswerGate {
public:
    void Open();
    bool IsOpen() const;
    // Answers waiting behind the gate now.
    std::size_t waiting() const;
    // Waits until `count` answers wait; false when `timeout` passed.
    bool WaitUntilWaiting(std::size_t count, std::chrono::milliseconds timeout) const;

    // Peer side. `wake` runs once, under the gate's lock, when the gate opens.
    // Returns 0 (and drops `wake`) when the gate is open already, otherwise a
    // token for Leave.
    std::uint64_t Enter(std::function<void()> wake);
    void Leave(std::uint64_t token);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
    std::uint64_t next_token_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

}  // namespace taliq::peer
