/*
 * Exercises the lock, condition, thread, message queue and singleton wrappers with real threads.
 * Promises and shared futures act as gates that hold a task until the test has set up the state it
 * wants to observe, so the order rests on signals instead of sleeps; eventually polls where there
 * is no signal to wait for. Misuse is checked through the exact assertion lines in the fixture's
 * captured log. Many tasks capture locals by reference, so a test has to wait for them before it
 * reads or destroys those locals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cdn/comm/condition.h"
#include "cdn/comm/message_queue.h"
#include "cdn/comm/mutex.h"
#include "cdn/comm/singleton.h"
#include "cdn/comm/spinlock.h"
#include "cdn/comm/thread.h"
#include "platform/threads/threads.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::ManualClock;

class ConcurrencyTest : public CdnLogTest {};

// Polls without a fixed sleep; fails the test after a generous bound.
template <typename Predicate>
bool eventually(Predicate predicate) {
    // Running out of time only gives false; a test fails on it only where the caller checks the
    // result.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(ConcurrencyTest, SpinLockExcludes) {
    SpinLock lock;
    // A plain integer: without mutual exclusion some of the 4 times 20000 increments could be
    // lost.
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

TEST_F(ConcurrencyTest, LockMisuseIsReportedAndIgnored) {
    Mutex mutex;
    {
        ScopedLock lock(mutex);
        // The constructor already took the lock, so this is the first misuse: it is logged and the
        // lock stays held.
        lock.lock();
        EXPECT_TRUE(lock.islocked());
        lock.unlock();
        // The unlock before this one was real; this second one is only logged.
        lock.unlock();
        EXPECT_FALSE(lock.islocked());
        Condition condition;
        // Waiting with a lock that is not held is reported, and returns as a time-out.
        EXPECT_EQ(condition.wait(lock, 0), Condition::kTimedOut);
    }
    // Checks that the mutex can still be taken after all the misuse.
    EXPECT_TRUE(mutex.trylock());
    mutex.unlock();
    EXPECT_EQ(log().texts(),
              (std::vector<std::string>{"[ASSERT(!m_islocked)]", "[ASSERT(m_islocked)]",
                                        "[ASSERT(lock.islocked())]"}));
}

TEST_F(ConcurrencyTest, ConditionTimedWaitReportsTimeOutOrNotification) {
    Mutex mutex;
    Condition condition;
    ScopedLock lock(mutex);
    EXPECT_EQ(condition.wait(lock, 1), Condition::kTimedOut);
    // Guarded by the mutex, which this thread holds until it waits. The notifier therefore cannot
    // set it early, and the loop below waits at least once.
    bool ready = false;
    std::thread notifier([&] {
        ScopedLock other(mutex);
        ready = true;
        condition.notifyAll(other);
    });
    int result = 0;
    // The loop absorbs wake-ups that come before ready is set; the wait that ends it must have
    // returned 0, not a time-out.
    while (!ready)
        result = condition.wait(lock, 60000);
    EXPECT_EQ(result, 0);
    lock.unlock();
    notifier.join();
}

TEST_F(ConcurrencyTest, ThreadRunsJoinsAndReportsMisuse) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> runs{0};
    Thread thread([&] {
        ++runs;
        gate.wait();
    });
    ASSERT_EQ(thread.start(), 0);
    EXPECT_NE(thread.tid(), 0);
    EXPECT_NE(thread.tid(), taliq::platform::CurrentThreadId());
    EXPECT_EQ(thread.start(), 0);  // already running: no second native thread
    EXPECT_TRUE(thread.isruning());
    // Released only once the join below waits, so that join really waits.
    std::thread releaser([&] {
        // Here isjoined turns true while the join is still waiting, which makes it usable as the
        // signal to open the gate.
        eventually([&] { return thread.isjoined(); });
        release.set_value();
    });
    EXPECT_EQ(thread.join(), 0);
    releaser.join();
    // Still 1, so the second start did not run the body again.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(thread.isruning());
    // Joining again returns 0 as well, but it is the call that leaves the assertion line expected
    // below.
    EXPECT_EQ(thread.join(), 0);
    EXPECT_EQ(log().texts(), std::vector<std::string>{"[ASSERT(!m_runableref->isjoined)]"});
}

TEST_F(ConcurrencyTest, ThreadThatEndedUnjoinedJoinsAtOnceAndRestarts) {
    std::atomic<int> runs{0};
    Thread thread([&] { ++runs; });
    ASSERT_EQ(thread.start(), 0);
    // Waits for the body to end without a join, so the join that follows has nothing left to wait
    // for. The same object must then start a second run.
    ASSERT_TRUE(eventually([&] { return !thread.isruning(); }));
    EXPECT_EQ(thread.join(), 0);
    ASSERT_EQ(thread.start(), 0);
    EXPECT_EQ(thread.join(), 0);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(log().texts().empty());
}

TEST_F(ConcurrencyTest, ThreadJoiningItselfIsRefused) {
    std::promise<int> result;
    // The body needs the address of the thread object that holds it, so the pointer is filled in
    // after construction and before start.
    Thread* self = nullptr;
    std::promise<void> ready;
    Thread thread([&] {
        ready.get_future().wait();
        result.set_value(self->join());
    });
    self = &thread;
    ASSERT_EQ(thread.start(), 0);
    ready.set_value();
    EXPECT_EQ(result.get_future().get(), Thread::kErrorDeadlock);
    // The refused self-join must leave the thread joinable from outside.
    EXPECT_EQ(thread.join(), 0);
}

TEST_F(ConcurrencyTest, ThreadOutlivesItsHandle) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        // The handle goes away at the end of this block without a join, while the promise outside
        // it stays alive for the body.
        Thread thread([&] { done.set_value(); });
        ASSERT_EQ(thread.start(), 0);
    }
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Gives a test its own queue thread with one call handler, and stops it at the end of the scope.
struct Queue {
    Queue() : id(MessageQueue::StartQueueThread()), handler(MessageQueue::AddCallHandler(id)) {}
    ~Queue() {
        MessageQueue::StopLoop(id);
        // StopLoop returns without waiting for the queue's thread, so the destructor polls until
        // the queue is no longer registered.
        eventually([&] { return !MessageQueue::IsRegistered(id); });
    }
    // Waits until every call posted before this one has run.
    void drain() {
        // Must not be called on the queue's own thread: the wait would hold up the very call that
        // ends it.
        std::promise<void> done;
        MessageQueue::PostCall(handler, [&] { done.set_value(); });
        done.get_future().wait();
    }
    // Has to stay declared before handler, since members are initialised in declaration order and
    // the handler is made from this id.
    MessageQueue::MessageQueueId id;
    MessageQueue::HandlerId handler;
};

TEST_F(ConcurrencyTest, QueueRunsCallsInPostingOrderOnItsOwnThread) {
    Queue queue;
    ASSERT_NE(queue.id, 0u);
    EXPECT_TRUE(MessageQueue::IsRegistered(queue.id));
    EXPECT_FALSE(MessageQueue::DefaultCallHandler(queue.id).isNull());
    std::vector<int> order;
    std::vector<MessageQueue::MessageQueueId> seenQueues;
    int64_t lastSeq = 0;
    // Held until everything is posted, so the nested post comes after all of it.
    std::promise<void> release, nestedRan;
    auto gate = release.get_future().share();
    MessageQueue::PostCall(queue.handler, [gate] { gate.wait(); });
    for (int i = 0; i < 50; ++i) {
        auto post = MessageQueue::PostCall(queue.handler, [&, i] {
            order.push_back(i);
            seenQueues.push_back(MessageQueue::CurrentQueue());
            // A call may post to its own queue; that call runs after the others.
            if (i == 0) {
                MessageQueue::PostCall(queue.handler, [&] {
                    order.push_back(100);
                    nestedRan.set_value();
                });
            }
        });
        // The sequence numbers must rise strictly, and the first must be above 0.
        EXPECT_GT(post.seq, lastSeq);
        lastSeq = post.seq;
    }
    release.set_value();
    // The nested call is the last to run, so once it has signalled no call touches the vectors and
    // they can be read without a lock.
    nestedRan.get_future().wait();
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(order[50], 100);
    for (auto seen : seenQueues)
        EXPECT_EQ(seen, queue.id);
    // The test's own thread belongs to no queue, which reads as 0.
    EXPECT_EQ(MessageQueue::CurrentQueue(), 0u);
    EXPECT_TRUE(log().texts().empty());
}

TEST_F(ConcurrencyTest, PostingToAQueueThatNeverStartedIsRefused) {
    // A well-formed id of a queue that was never started. Each of the three calls using it logs
    // one line that ends with the queue number.
    MessageQueue::HandlerId stray{424242, 7};
    auto post = MessageQueue::PostCall(stray, [] {});
    EXPECT_TRUE(post.isNull());
    EXPECT_TRUE(
        MessageQueue::AddHandler([](const MessageQueue::PostId&, MessageQueue::Message&) {}, 424242)
            .isNull());
    MessageQueue::StopLoop(424242);
    EXPECT_EQ(log().texts(),
              (std::vector<std::string>{"[ASSERT(false)]424242", "[ASSERT(false)]424242",
                                        "[ASSERT(false)]424242"}));
    log().clear();
    MessageQueue::Cancel(MessageQueue::HandlerId());
    // The queue is set but the sequence number is 0, so this reaches the check on seq, whereas the
    // empty id above stops at the check on queue.
    MessageQueue::RemoveHandler(MessageQueue::HandlerId{5, 0});
    MessageQueue::StopLoop(0);
    EXPECT_TRUE(MessageQueue::AddCallHandler(0).isNull());
    EXPECT_EQ(log().texts(), (std::vector<std::string>{
                                 "[ASSERT(0 != _handlerid.queue)]", "[ASSERT(0 != _handlerid.seq)]",
                                 "[ASSERT(0 != _messagequeueid)]", "[ASSERT(0 != id)]"}));
}

TEST_F(ConcurrencyTest, CancelDropsWaitingMessagesButNotTheRunningOne) {
    Queue queue;
    std::promise<void> started, release;
    auto releaseGate = release.get_future().share();
    std::vector<std::string> ran;
    MessageQueue::PostCall(queue.handler, [&] {
        started.set_value();
        releaseGate.wait();
        ran.push_back("running");
    });
    // From here on the first call is running and no longer waiting, which makes the counts below
    // exact.
    started.get_future().wait();
    MessageQueue::PostCall(queue.handler, [&] { ran.push_back("waiting 1"); });
    MessageQueue::PostCall(queue.handler, [&] { ran.push_back("waiting 2"); });
    auto other = MessageQueue::AddCallHandler(queue.id);
    MessageQueue::PostCall(other, [&] { ran.push_back("other handler"); });
    // Two calls of the first handler and one of the other; the running call is not counted. Cancel
    // removes the two and leaves 1.
    EXPECT_EQ(MessageQueue::PendingCount(queue.id), 3u);
    MessageQueue::Cancel(queue.handler);
    EXPECT_EQ(MessageQueue::PendingCount(queue.id), 1u);
    release.set_value();
    std::promise<void> done;
    MessageQueue::PostCall(other, [&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<std::string>{"running", "other handler"}));
}

TEST_F(ConcurrencyTest, RemovedHandlerGetsNoCalls) {
    Queue queue;
    auto handler = MessageQueue::AddCallHandler(queue.id);
    std::atomic<int> calls{0};
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    MessageQueue::PostCall(queue.handler, [&] {
        started.set_value();
        gate.wait();
    });
    // The queue is now held, so the call posted next is certain to be still waiting when its
    // handler is removed.
    started.get_future().wait();
    MessageQueue::PostCall(handler, [&] { ++calls; });
    MessageQueue::RemoveHandler(handler);
    release.set_value();
    // The drain call was posted after the removed handler's call, so that one would have had its
    // turn by the time this returns.
    queue.drain();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ConcurrencyTest, StopLoopLetsTheRunningMessageFinishAndReleasesTheQueue) {
    auto id = MessageQueue::StartQueueThread();
    auto handler = MessageQueue::AddCallHandler(id);
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    std::atomic<bool> finished{false}, laterRan{false};
    MessageQueue::PostCall(handler, [&] {
        started.set_value();
        gate.wait();
        finished = true;
    });
    started.get_future().wait();
    MessageQueue::PostCall(handler, [&] { laterRan = true; });
    // Called while the first call is held at the gate: that one must still finish, and the one
    // waiting behind it must not run.
    MessageQueue::StopLoop(id);
    release.set_value();
    // The flags are read only after the queue has left the registry, when its running call has
    // ended.
    ASSERT_TRUE(eventually([&] { return !MessageQueue::IsRegistered(id); }));
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(laterRan.load());
    EXPECT_TRUE(MessageQueue::PostCall(handler, [] {}).isNull());
}

TEST_F(ConcurrencyTest, WaitUntilIdleWaitsForTheRunningHandlerButNotOnItsOwnThread) {
    Queue queue;
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    std::atomic<bool> done{false};
    MessageQueue::PostCall(queue.handler, [&] {
        // On the queue's own thread it returns at once.
        MessageQueue::WaitUntilIdle(queue.handler);
        // Reached only once the wait above has returned; if it blocked on its own thread, the test
        // would hang at started.
        started.set_value();
        gate.wait();
        done = true;
    });
    started.get_future().wait();
    std::promise<bool> seenDone;
    std::thread waiter([&] {
        MessageQueue::WaitUntilIdle(queue.handler);
        seenDone.set_value(done.load());
    });
    // The waiter may arrive before or after this; either way done must be true when its wait
    // returns.
    release.set_value();
    EXPECT_TRUE(seenDone.get_future().get());
    waiter.join();
}

TEST_F(ConcurrencyTest, SlowCallIsReportedAndTheNextStillRuns) {
    ManualClock::install(1000000);
    Queue queue;
    std::atomic<bool> nextRan{false};
    // Moves the test clock past the limit of 120000 inside the call, so it counts as slow without
    // taking that long.
    MessageQueue::PostCall(queue.handler, [] { ManualClock::advance(130000); });
    MessageQueue::PostCall(queue.handler, [&] { nextRan = true; });
    // The queue must catch and log this, or the drain call behind it would never run.
    MessageQueue::PostCall(queue.handler, [] { throw std::runtime_error("task fault"); });
    queue.drain();
    EXPECT_TRUE(nextRan.load());
    auto anr = log().matching("anr_timeout:");
    ASSERT_EQ(anr.size(), 1u);
    // Searching backwards from position 0 makes this a prefix test; the line may go on after the
    // times.
    EXPECT_EQ(
        anr[0].text.rfind("[ASSERT(0 >= anr_timeout || anr_timeout >= (int)(timeend - timestart))]"
                          "anr_timeout:120000 < cost:130000, timestart:1000000, timeend:1130000",
                          0),
        0u);
    EXPECT_EQ(anr[0].level, kLevelFatal);
    EXPECT_EQ(log().count("no exception escapes a task"), 1u);
}

// Counts its constructions, then yields 1000 times to widen the window in which another thread
// could find no instance yet and make a second one.
struct Counted {
    static inline std::atomic<int> made{0};
    Counted() {
        ++made;
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
    }
};

TEST_F(ConcurrencyTest, SingletonIsMadeOnceUnderContention) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<Counted*> seen(kThreads);
    std::vector<std::thread> threads;
    // Other singletons may already exist in the process, so the test compares the growth of the
    // count and not its value.
    size_t before = design_patterns::SingletonHelper::SingletonCount();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The latch lets the eight threads go together, so that their first calls compete.
            start.arrive_and_wait();
            seen[t] = design_patterns::Singleton::Instance<Counted>();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Counted::made.load(), 1);
    for (auto* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(design_patterns::Singleton::Instance<Counted>(), seen[0]);
    EXPECT_EQ(design_patterns::SingletonHelper::SingletonCount(), before + 1);
}

}  // namespace
