#pragma once

// Waiting for a state of the code under test; any thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace taliq::test {

// The bound of a wait for something that must happen, sized for a starved
// two-core machine: a daemon runs in a session of its own, and the kernel
// shares the CPU between sessions, so beside CPU-bound work in the test's
// session a starting service has waited a minute for its first slice. A
// passing test never waits this long.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(120);

// The longest pause between two looks of a wait.
inline constexpr std::chrono::milliseconds kLongestPollPause{16};

// Polls `condition` until it holds; false when `limit` passed first. The
// limit only bounds a wait for something that must happen. The pause between
// looks doubles from 1 ms to kLongestPollPause: a state that comes at once is
// seen at once, and a long wait (a restart, an outage) does not take a core
// from the code it waits for by looking a thousand times a second, where
// each look may read a whole log.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause{1};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPollPause);
    }
    return true;
}

// WaitUntil for an assertion: a failure names the state it was still waiting
// for. ASSERT_TRUE(WaitFor("the service running", [] { ... }));
template <typename Condition>
::testing::AssertionResult WaitFor(const std::string& state, Condition condition,
                                   std::chrono::milliseconds limit = kWaitLimit) {
    if (WaitUntil(condition, limit)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "still waiting for " << state << " after "
           << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
}

}  // namespace taliq::test
