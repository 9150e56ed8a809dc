#pragma once

#include <chrono>
#include <thread>

namespace taliq::test {

// Polls `condition` until it holds; false when `limit` passed first. The
// limit only bounds a wait for something that must happen.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace taliq::test
