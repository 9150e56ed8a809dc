#include "common/base/thread/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/wait.h"

namespace taliq::base {
namespace {

using namespace std::chrono_literals;

// One thread takes the lock plainly, the other with a bounded wait, each
// around the same counter. Under the tsan preset this is the check that
// ThreadSanitizer sees both as one lock: with std::timed_mutex it reports a
// data race on the counter and the test process ends (its bounded wait is a
// call ThreadSanitizer does not intercept). Everywhere else it checks that
// neither way of taking the lock lets an increment through beside the other.
TEST(TimedMutex, ALockTakenPlainlyAndOneTakenWithABoundedWaitGuardTheSameData) {
    constexpr int kRounds = 2000;
    TimedMutex mutex;
    int counter = 0;
    std::thread plain([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(mutex);
            ++counter;
        }
    });
    int bounded_failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock guard(mutex, std::defer_lock);
        if (!guard.try_lock_for(test::kWaitLimit)) {
            ++bounded_failures;
            continue;
        }
        ++counter;
    }
    plain.join();
    std::lock_guard guard(mutex);
    EXPECT_EQ(bounded_failures, 0);
    EXPECT_EQ(counter, 2 * kRounds);
}

// A bounded wait for a lock another thread keeps gives up, and only once the
// bound has passed; one for a lock let go meanwhile gets it.
TEST(TimedMutex, ABoundedWaitGivesUpAfterItsBoundAndTakesALockLetGo) {
    TimedMutex mutex;
    std::promise<void> taken;
    std::promise<void> let_go;
    std::thread holder([&] {
        std::lock_guard guard(mutex);
        taken.set_value();
        let_go.get_future().wait();
    });
    taken.get_future().wait();

    EXPECT_FALSE(mutex.try_lock());
    for (const auto bound : {0ms, 1ms, 50ms}) {
        SCOPED_TRACE(bound.count());
        const auto start = TimedMutex::Clock::now();
        EXPECT_FALSE(mutex.try_lock_for(bound));
        EXPECT_GE(TimedMutex::Clock::now() - start, bound);
    }
    EXPECT_FALSE(mutex.try_lock_until(TimedMutex::Clock::now() - 1s));

    // Let go whether or not the wait below has begun: it gets the lock
    // either way.
    let_go.set_value();
    EXPECT_TRUE(mutex.try_lock_for(test::kWaitLimit));
    holder.join();
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock_until(TimedMutex::Clock::now()));
    mutex.unlock();
}

}  // namespace
}  // namespace taliq::base
