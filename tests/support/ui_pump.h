#pragma once

// Waiting on the UIThread: the test's own thread runs the tasks posted to it
// while it waits for a condition.

#include <chrono>

#include "platform/message_loop/message_loop.h"
#include "support/wait.h"

namespace taliq::test {

// Runs posted tasks until `done` holds; false when `bound` passed first (only
// a bound on a wait for something that must happen).
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds bound = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        platform::MessageLoop::Current()->RunPending(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace taliq::test
