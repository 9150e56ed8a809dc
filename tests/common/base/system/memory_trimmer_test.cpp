#include "common/base/system/memory_trimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/thread/asio_thread.h"
#include "support/wait.h"

namespace taliq::base {
namespace {

using Clock = std::chrono::steady_clock;

// Runs what was posted to the thread before this call.
void Flush(const std::shared_ptr<Thread>& thread) {
    std::promise<void> done;
    thread->Post([&done] { done.set_value(); });
    done.get_future().wait();
}

// The trims a trimmer did, with their times and threads.
struct TrimLog {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    std::vector<ThreadId> threads;

    std::function<void()> Trim() {
        return [this] {
            std::lock_guard lock(mutex);
            times.push_back(Clock::now());
            threads.push_back(platform::CurrentThreadId());
        };
    }
};

// A trimmer on a thread of its own that records its trims.
class MemoryTrimmerTest : public ::testing::Test {
protected:
    void Make(std::chrono::milliseconds min_interval) {
        thread = std::make_shared<AsioThread>("TrimThread");
        thread->Start();
        options.min_interval = min_interval;
        options.trim = log.Trim();
        trimmer = std::make_shared<MemoryTrimmer>(thread, options);
    }

    std::shared_ptr<AsioThread> thread;
    TrimLog log;
    MemoryTrimmerOptions options;
    std::shared_ptr<MemoryTrimmer> trimmer;
};

TEST_F(MemoryTrimmerTest, DrainsCloseTogetherAreTrimmedOnceAtTheEndOfTheInterval) {
    Make(std::chrono::seconds(1));

    // Nothing drained, nothing trimmed.
    Flush(thread);
    EXPECT_EQ(trimmer->trims(), 0u);

    // The first drain is trimmed at once, on the trimmer's thread.
    trimmer->Drained();
    ASSERT_TRUE(test::WaitFor("the first trim", [&] { return trimmer->trims() == 1; }));

    // A burst of drains right after it: one more trim, an interval after the
    // first, not one per drain.
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        trimmer->Drained();
    }
    const auto loop = Clock::now() - start;
    ASSERT_TRUE(test::WaitFor("the trim at the interval's end", [&] { return trimmer->trims() >= 2; }));
    Flush(thread);
    std::lock_guard lock(log.mutex);
    // Only a loop starved for whole intervals could see more.
    EXPECT_LE(log.times.size(), 2u + static_cast<std::size_t>(loop / options.min_interval));
    for (std::size_t i = 1; i < log.times.size(); ++i) {
        EXPECT_GE(log.times[i] - log.times[i - 1], options.min_interval);
    }
    for (const ThreadId id : log.threads) {
        EXPECT_EQ(id, thread->id());
    }
}

TEST_F(MemoryTrimmerTest, AWaitingTrimDiesWithTheTrimmer) {
    Make(std::chrono::milliseconds(200));
    trimmer->Drained();
    ASSERT_TRUE(test::WaitFor("the first trim", [&] { return trimmer->trims() == 1; }));
    trimmer->Drained();
    Flush(thread);  // the second waits for its timer
    trimmer.reset();
    // Past the interval: the timer was cancelled, nothing ran.
    std::this_thread::sleep_for(options.min_interval * 2);
    Flush(thread);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.times.size(), 1u);
}

// The service releases its threads before the trimmer goes: nothing of the
// trimmer may stay queued on the released loop, holding it.
TEST_F(MemoryTrimmerTest, ATrimmerThatOutlivesItsThreadLeavesNothingOnItsLoop) {
    Make(std::chrono::seconds(60));
    trimmer->Drained();
    ASSERT_TRUE(test::WaitFor("the first trim", [&] { return trimmer->trims() == 1; }));
    trimmer->Drained();
    Flush(thread);  // the second waits for its timer
    thread->Stop();
    thread->Join();
    thread->Release();
    std::weak_ptr<IoService> loop = thread->GetIoService();
    trimmer.reset();
    thread.reset();
    EXPECT_TRUE(loop.expired());
}

}  // namespace
}  // namespace taliq::base
