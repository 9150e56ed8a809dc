/*
 * Lets a thread sleep while it holds a ScopedLock, by lending the guard's mutex to a standard
 * condition variable and taking it back locked. The waits test no predicate and may wake without a
 * notification, so callers must recheck their state in a loop.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "cdn/comm/mutex.h"

// Waited on with a held ScopedLock. A timed wait returns 0 when notified and
// 138 when the time ran out; callers treat both as a wake-up and look again.
class Condition {
public:
    static constexpr int kTimedOut = 138;

    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void wait(ScopedLock& lock) {
        if (!lock.islocked()) {
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "lock.islocked()");
            return;
        }
        std::unique_lock<std::mutex> native(lock.internal().native(), std::adopt_lock);
        mCondition.wait(native);
        // Drops ownership without unlocking: the guard still counts the mutex as held and unlocks
        // it itself.
        native.release();
    }

    int wait(ScopedLock& lock, int64_t milliseconds) {
        if (!lock.islocked()) {
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "lock.islocked()");
            // Misuse looks like a timeout, though no time was spent waiting.
            return kTimedOut;
        }
        std::unique_lock<std::mutex> native(lock.internal().native(), std::adopt_lock);
        auto status = mCondition.wait_for(native, std::chrono::milliseconds(milliseconds));
        native.release();
        return status == std::cv_status::timeout ? kTimedOut : 0;
    }

    void notifyAll(ScopedLock& lock) {
        if (!lock.islocked()) {
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "lock.islocked()");
        }
        mCondition.notify_all();
    }

    void notifyAll() { mCondition.notify_all(); }

private:
    std::condition_variable mCondition;
};
