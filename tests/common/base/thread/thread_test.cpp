#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/thread/task_thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/base/thread/ui_thread.h"
#include "platform/message_loop/message_loop.h"
#include "support/descriptor_shortage.h"
#include "support/log_capture.h"

namespace taliq::base {
namespace {

using namespace std::chrono_literals;

void PumpMainLoop() {
    platform::MessageLoop::Current()->RunPending(50ms);
}

// Runs `task` on `thread` and waits for it.
template <typename F>
auto RunOn(const std::shared_ptr<Thread>& thread, F task) {
    std::packaged_task<decltype(task())()> packaged(task);
    auto result = packaged.get_future();
    thread->Post([&packaged] { packaged(); });
    return result.get();
}

// Descriptors the process holds.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::string ProcComm(ThreadId id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(UIThread, PostsBeforeStartAndAfterStopNeverRun) {
    auto thread = std::make_shared<UIThread>("UIThread");
    int runs = 0;
    thread->Post([&] { ++runs; });
    thread->Start();
    PumpMainLoop();
    EXPECT_EQ(runs, 0);

    thread->Post([&] { ++runs; });
    thread->Stop();
    thread->Post([&] { ++runs; });
    PumpMainLoop();
    EXPECT_EQ(runs, 0);
}

TEST(UIThread, RunsInPostingOrderAndNestedPostsAfterTheCurrentTask) {
    auto thread = std::make_shared<UIThread>("UIThread");
    thread->Start();
    EXPECT_EQ(thread->id(), platform::CurrentThreadId());
    std::vector<std::string> order;
    thread->Post([&] {
        order.push_back("first");
        thread->Post([&] { order.push_back("nested"); });
        order.push_back("first done");
    });
    thread->Post([&] { order.push_back("second"); });
    std::thread other([&] { thread->Post([&] { order.push_back("from other thread"); }); });
    other.join();
    PumpMainLoop();
    PumpMainLoop();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "first done", "second", "from other thread",
                                               "nested"}));
    thread->Stop();
}

// Workers post to the main thread up to the moment the manager stops it.
TEST(UIThread, StartAndStopWhileOtherThreadsPost) {
    for (int round = 0; round < 20; ++round) {
        auto thread = std::make_shared<UIThread>("UIThread");
        std::atomic<int> runs{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> posters;
        for (int i = 0; i < 3; ++i) {
            posters.emplace_back([&] {
                ++ready;
                for (int n = 0; n < 2000; ++n) {
                    thread->Post([&] { ++runs; });
                }
            });
        }
        while (ready < 3) {
            std::this_thread::yield();
        }
        thread->Start();
        std::this_thread::yield();
        thread->Stop();
        for (auto& poster : posters) {
            poster.join();
        }
        PumpMainLoop();
        EXPECT_EQ(runs, 0) << "a task ran after Stop";
    }
}

TEST(AsioThread, RunsInPostingOrderOnItsOwnNamedThread) {
    auto thread = std::make_shared<AsioThread>("SendMessageThread");
    int before_run = 0;
    thread->Post([&] { ++before_run; });
    thread->Start();
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        thread->Post([&order, i] { order.push_back(i); });
    }
    ThreadId seen = RunOn(thread, [] { return platform::CurrentThreadId(); });
    EXPECT_EQ(seen, thread->id());
    EXPECT_NE(seen, platform::CurrentThreadId());
    EXPECT_EQ(ProcComm(seen), "SendMessageThre");
    thread->Stop();
    thread->Join();
    EXPECT_EQ(before_run, 0);
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_NE(thread->GetIoService(), nullptr);
}

// The kinds of worker thread, each behind the same Thread interface.
struct WorkerKind {
    const char* name;
    std::function<std::shared_ptr<Thread>()> make;
};

std::vector<WorkerKind> WorkerKinds() {
    TaskThreadOptions gathering;
    gathering.gather = 2ms;
    gathering.gather_limit = 8;
    return {
        {"AsioThread", [] { return std::make_shared<AsioThread>("LogicThread"); }},
        {"TaskThread", [] { return std::make_shared<TaskThread>("LogThread"); }},
        {"TaskThread gathering",
         [gathering] { return std::make_shared<TaskThread>("LogThread", gathering); }},
    };
}

TEST(WorkerThread, StopDropsQueuedTasksAndFinishRunsThem) {
    for (const auto& kind : WorkerKinds()) {
    for (bool finish : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + (finish ? " Finish" : " Stop"));
        auto thread = kind.make();
        thread->Start();
        std::promise<void> entered;
        std::promise<void> release;
        thread->Post([&] {
            entered.set_value();
            release.get_future().wait();
        });
        entered.get_future().wait();
        std::atomic<int> queued_runs{0};
        for (int i = 0; i < 3; ++i) {
            thread->Post([&] { ++queued_runs; });
        }
        finish ? thread->Finish() : thread->Stop();
        release.set_value();
        thread->Join();
        EXPECT_EQ(queued_runs, finish ? 3 : 0);
        thread->Post([&] { ++queued_runs; });  // accepted, never run
        EXPECT_EQ(queued_runs, finish ? 3 : 0);
    }
    }
}

// Many threads post at once, and tasks post to their own thread: nothing is
// lost, each poster's tasks run in its order, and a task posted from the
// thread runs after what was queued before it.
TEST(WorkerThread, ManyPostersLoseNothingAndKeepTheirOrder) {
    constexpr int kPosters = 6;
    constexpr int kTasks = 3000;
    for (const auto& kind : WorkerKinds()) {
        SCOPED_TRACE(kind.name);
        auto thread = kind.make();
        thread->Start();
        // Touched only on the thread.
        std::vector<std::vector<int>> seen(kPosters + 1);
        std::vector<std::thread> posters;
        for (int poster = 0; poster < kPosters; ++poster) {
            posters.emplace_back([&, poster] {
                for (int i = 0; i < kTasks; ++i) {
                    thread->Post([&seen, poster, i] { seen[poster].push_back(i); });
                }
            });
        }
        // From the thread itself: each task posts the next one.
        std::function<void(int)> chain = [&](int i) {
            seen[kPosters].push_back(i);
            if (i + 1 < kTasks) {
                thread->Post([&chain, i] { chain(i + 1); });
            }
        };
        thread->Post([&] { chain(0); });
        for (auto& poster : posters) {
            poster.join();
        }
        // Queued behind every post above except the chain's later links.
        RunOn(thread, [] { return 0; });
        // The chain's links each wait behind the tasks queued before them.
        for (int spins = 0; RunOn(thread, [&] { return seen[kPosters].size(); }) < kTasks; ++spins) {
            ASSERT_LT(spins, 100000) << "the chain of posts from the thread stopped";
        }
        thread->Stop();
        thread->Join();
        for (int poster = 0; poster <= kPosters; ++poster) {
            SCOPED_TRACE(poster);
            ASSERT_EQ(seen[poster].size(), static_cast<std::size_t>(kTasks));
            EXPECT_TRUE(std::is_sorted(seen[poster].begin(), seen[poster].end()));
        }
    }
}

// What a task holds is let go once it has run, before the next one runs:
// the next task sees an object only that task held already gone.
TEST(WorkerThread, ATasksCapturesAreGoneBeforeTheNextTaskRuns) {
    for (const auto& kind : WorkerKinds()) {
        SCOPED_TRACE(kind.name);
        auto thread = kind.make();
        thread->Start();
        std::promise<void> release;
        auto released = release.get_future().share();
        // Held back, so that both tasks below are queued and run in one go.
        thread->Post([released] { released.wait(); });
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> seen = held;
        thread->Post([held = std::move(held)] { EXPECT_EQ(*held, 1); });
        std::promise<bool> gone;
        thread->Post([&] { gone.set_value(seen.expired()); });
        release.set_value();
        EXPECT_TRUE(gone.get_future().get());
        thread->Stop();
        thread->Join();
    }
}

// Finish while other threads post and the thread's own tasks post more: once
// the posts stop the thread ends, and everything posted before Finish was
// called ran.
TEST(WorkerThread, FinishWhilePostsRaceEndsTheThreadAndRunsWhatCameBefore) {
    for (const auto& kind : WorkerKinds()) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < 50; ++round) {
            auto thread = kind.make();
            thread->Start();
            std::atomic<int> posted{0};
            std::atomic<int> ran{0};
            std::atomic<bool> quit{false};
            std::vector<std::thread> posters;
            for (int poster = 0; poster < 2; ++poster) {
                posters.emplace_back([&] {
                    while (!quit) {
                        ++posted;
                        thread->Post([&] {
                            ++ran;
                            thread->Post([&] { ++ran; });  // never counted as posted
                        });
                    }
                });
            }
            while (posted < 20 * (round % 5 + 1)) {
                std::this_thread::yield();
            }
            const int before_finish = posted;
            thread->Finish();
            // Posts keep coming a little after Finish, then stop: the work
            // left is finite.
            std::this_thread::yield();
            quit = true;
            for (auto& poster : posters) {
                poster.join();
            }
            auto joined = std::async(std::launch::async, [&] { thread->Join(); });
            const bool ended = joined.wait_for(10s) == std::future_status::ready;
            if (!ended) {
                thread->Stop();
                joined.wait();
            }
            ASSERT_TRUE(ended) << "round " << round << ": Finish left the thread running";
            EXPECT_GE(ran.load(), before_finish) << "round " << round;
        }
    }
}

// Tasks that need not run at once gather; what must run at once does not wait
// for the gathering to end.
TEST(TaskThread, UrgentPostsAFullBatchAndFinishEndTheGatheringAtOnce) {
    TaskThreadOptions options;
    options.gather = std::chrono::hours(1);
    options.gather_limit = 4;
    enum Trigger { kUrgent, kFullBatch, kFinish };
    for (Trigger trigger : {kUrgent, kFullBatch, kFinish}) {
        SCOPED_TRACE(trigger);
        auto thread = std::make_shared<TaskThread>("LogThread", options);
        thread->Start();
        std::promise<void> named;  // the naming task's batch, run at once
        thread->PostUrgent([&named] { named.set_value(); });
        named.get_future().wait();
        std::vector<int> order;
        std::promise<void> ran;
        for (int i = 0; i < 2; ++i) {
            thread->Post([&order, i] { order.push_back(i); });
        }
        switch (trigger) {
        case kUrgent:
            thread->PostUrgent([&] { order.push_back(2); ran.set_value(); });
            break;
        case kFullBatch:
            thread->Post([&order] { order.push_back(2); });
            thread->Post([&] { order.push_back(3); ran.set_value(); });
            break;
        case kFinish:
            thread->Post([&] { order.push_back(2); ran.set_value(); });
            thread->Finish();
            break;
        }
        ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready)
            << "the tasks waited for the gathering to end";
        thread->Stop();
        thread->Join();
        EXPECT_EQ(order.front(), 0);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

// The log flushes its files after each batch: that step must see every task
// queued before it ran, and run once the queue is empty, not between tasks.
TEST(TaskThread, AfterBatchRunsOnceTheQueueIsEmpty) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    TaskThreadOptions options;
    options.after_batch = [&] { record("after"); };
    auto thread = std::make_shared<TaskThread>("LogThread", options);
    thread->Start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread->Post([&, released] {
        record("blocking");
        released.wait();
    });
    for (int i = 0; i < 5; ++i) {
        thread->Post([&, i] {
            record("task " + std::to_string(i));
            if (i == 4) {
                thread->Post([&] { record("posted from the thread"); });
            }
        });
    }
    release.set_value();
    thread->Finish();
    thread->Join();
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "after");
    const auto posted = std::find(events.begin(), events.end(), "posted from the thread");
    ASSERT_NE(posted, events.end());
    // Between the blocking task and the last one, nothing but tasks.
    const auto blocking = std::find(events.begin(), events.end(), "blocking");
    EXPECT_EQ(std::count(blocking, posted, "after"), 0);
}

// A task may drop the last reference to its own thread: the thread ends after
// that task, and what was still queued is freed.
TEST(TaskThread, ATaskThatDropsTheLastReferenceEndsItsThread) {
    auto thread = std::make_shared<TaskThread>("GenericThread");
    thread->Start();
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> queued_alive = queued;
    std::weak_ptr<Thread> thread_alive = thread;
    std::promise<void> dropped;
    std::promise<void> go;
    thread->Post([&] { go.get_future().wait(); });
    thread->Post([thread, &dropped]() mutable {
        thread.reset();
        dropped.set_value();
    });
    thread->Post([queued = std::move(queued)] { ++*queued; });
    thread.reset();
    go.set_value();
    ASSERT_EQ(dropped.get_future().wait_for(60s), std::future_status::ready);
    for (int spins = 0; !queued_alive.expired(); ++spins) {
        ASSERT_LT(spins, 60000) << "the queued task was never freed";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(thread_alive.expired());
}

// Holds its thread and waits on the thread's loop, the wait holding it back: a
// cycle that only destroying the loop's pending work breaks.
struct WaitingObject {
    explicit WaitingObject(std::shared_ptr<Thread> owner)
        : thread(std::move(owner)), timer(*thread->GetIoService()) {}
    static std::weak_ptr<WaitingObject> StartOn(const std::shared_ptr<Thread>& thread) {
        auto object = std::make_shared<WaitingObject>(thread);
        object->timer.expires_at(boost::asio::steady_timer::time_point::max());
        object->timer.async_wait([object](const boost::system::error_code&) {});
        return object;
    }
    std::shared_ptr<Thread> thread;
    boost::asio::steady_timer timer;
};

TEST(AsioThread, ReleaseAfterJoinFreesPendingWorkAndDropsLaterPosts) {
    auto thread = std::make_shared<AsioThread>("NetworkThread");
    thread->Start();
    RunOn(thread, [] { return 0; });
    const auto waiting = RunOn(thread, [&] { return WaitingObject::StartOn(thread); });
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> queued_alive = queued;
    std::promise<void> release;
    thread->Post([&] { release.get_future().wait(); });
    thread->Post([queued = std::move(queued)] { ++*queued; });
    thread->Stop();
    thread->Release();  // still running: nothing is released yet
    release.set_value();
    thread->Join();
    EXPECT_FALSE(waiting.expired());
    EXPECT_FALSE(queued_alive.expired());

    thread->Release();
    EXPECT_TRUE(waiting.expired());
    EXPECT_TRUE(queued_alive.expired());
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> late_alive = late;
    thread->Post([late = std::move(late)] { ++*late; });
    EXPECT_TRUE(late_alive.expired());  // dropped at once, never queued
    thread->Release();                  // a second release is harmless
}

// A thread's loop takes its descriptors when the thread starts, where a
// refusal is the start's to report: a timer or socket made on it later, by
// some task, needs none of its own.
TEST(AsioThread, ItsLoopHoldsItsDescriptorsFromTheStart) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    auto thread = std::make_shared<AsioThread>("LogicThread");
    ASSERT_FALSE(thread->TryStart());
    auto io = thread->GetIoService();
    ASSERT_TRUE(io);
    {
        test::DescriptorShortage shortage(0);
        EXPECT_NO_THROW(boost::asio::steady_timer timer(*io));
    }
    thread->Stop();
    thread->Join();
}

// A start refused its loop's descriptors or its thread says why, and leaves
// the thread as never started: nothing posted runs, nothing is held.
TEST(AsioThread, AStartTheSystemRefusesSaysWhyAndLeavesNothingRunning) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    auto thread = std::make_shared<AsioThread>("SendFileThread");
    const std::size_t before = OpenDescriptors();
    std::optional<ThreadRefusal> refused;
    {
        test::DescriptorShortage shortage(0);
        refused = thread->TryStart();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->thread, "SendFileThread");
    EXPECT_NE(refused->reason.find("Too many open files"), std::string::npos) << refused->reason;
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(thread->id(), 0u);
    EXPECT_FALSE(thread->GetIoService());
    bool ran = false;
    thread->Post([&] { ran = true; });
    thread->Stop();
    thread->Join();
    EXPECT_FALSE(ran);
}

class ThreadManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!stopped_) {
            manager_.Stop();
        }
    }
    void Stop() {
        manager_.Stop();
        stopped_ = true;
    }
    test::LogCapture log_;
    ThreadManager manager_;
    bool stopped_ = false;
};

TEST_F(ThreadManagerTest, CurrentThreadOfManagedAndForeignThreads) {
    manager_.Start();
    EXPECT_EQ(manager_.GetCurrentThread(), manager_.ui_thread);
    EXPECT_EQ(RunOn(manager_.network_thread, [&] { return manager_.GetCurrentThread(); }),
              manager_.network_thread);
    EXPECT_EQ(RunOn(manager_.logic_thread, [&] { return manager_.GetCurrentThread(); }),
              manager_.logic_thread);
    std::shared_ptr<Thread> from_foreign;
    std::thread foreign([&] { from_foreign = manager_.GetCurrentThread(); });
    foreign.join();
    EXPECT_EQ(from_foreign, manager_.ui_thread);

    // The log thread is not the manager's.
    auto log_thread = std::make_shared<AsioThread>("LogThread");
    log_thread->Start();
    EXPECT_EQ(RunOn(log_thread, [&] { return manager_.GetCurrentThread(); }), manager_.ui_thread);
    log_thread->Stop();
    log_thread->Join();
}

TEST_F(ThreadManagerTest, NamedThreadsShowTheirNames) {
    manager_.Start();
    const std::vector<std::pair<std::shared_ptr<Thread>, std::string>> expected = {
        {manager_.logic_thread, "LogicThread"},
        {manager_.send_message_thread, "SendMessageThre"},
        {manager_.receive_message_thread, "ReceiveMessageT"},
        {manager_.send_file_thread, "SendFileThread"},
        {manager_.receive_file_thread, "ReceiveFileThre"},
        {manager_.network_thread, "NetworkThread"},
    };
    for (const auto& [thread, comm] : expected) {
        RunOn(thread, [] { return 0; });  // the naming task ran before this one
        EXPECT_EQ(ProcComm(thread->id()), comm);
    }
    EXPECT_EQ(manager_.ui_thread->name(), "UIThread");
    EXPECT_EQ(manager_.ui_thread->id(), platform::CurrentThreadId());
}

TEST_F(ThreadManagerTest, GenericPoolGrowsToTwentyThenSharesTheLeastLoaded) {
    manager_.Start();
    std::vector<std::shared_ptr<Thread>> handed;
    for (int call = 1; call <= 22; ++call) {
        handed.push_back(manager_.GetGenericThread("TempFileCleaner"));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(handed[i]->name(), "GenericThread");
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(handed[i], handed[j]);
        }
    }
    // From the 21st call on every entry has load 1: the earliest wins, then the next.
    EXPECT_EQ(handed[20], handed[0]);
    EXPECT_EQ(handed[21], handed[1]);
    EXPECT_EQ(RunOn(handed[5], [&] { return manager_.GetCurrentThread(); }), handed[5]);

    Stop();
    auto texts = log_.Texts();
    std::vector<std::string> increases;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(increases),
                 [](const std::string& t) { return t.rfind("Increase", 0) == 0; });
    ASSERT_EQ(increases.size(), 19u);
    EXPECT_EQ(increases.front(), "Increase generic thread for TempFileCleaner. Current count: 1");
    EXPECT_EQ(increases.back(), "Increase generic thread for TempFileCleaner. Current count: 19");
}

TEST_F(ThreadManagerTest, StopWaitsForGenericThreadsFirstThenTheSlotsInOrder) {
    manager_.Start();
    auto first = manager_.GetGenericThread("TempFileCleaner");
    auto second = manager_.GetGenericThread("TempFileCleaner");
    Stop();
    EXPECT_EQ(manager_.GetGenericThread("TempFileCleaner"), manager_.ui_thread);
    EXPECT_EQ(manager_.GetCurrentThread(), manager_.ui_thread);

    auto texts = log_.Texts();
    std::vector<std::string> waiting;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(waiting),
                 [](const std::string& t) { return t.rfind("Waiting ", 0) == 0; });
    auto line = [](const std::shared_ptr<Thread>& t) {
        return "Waiting " + t->name() + "(" + std::to_string(t->id()) + ").";
    };
    EXPECT_EQ(waiting, (std::vector<std::string>{
                           line(first), line(second), line(manager_.ui_thread),
                           line(manager_.logic_thread), line(manager_.send_message_thread),
                           line(manager_.receive_message_thread), line(manager_.send_file_thread),
                           line(manager_.receive_file_thread), line(manager_.network_thread)}));
    EXPECT_EQ(waiting[0].substr(0, 22), "Waiting GenericThread(");
}

TEST_F(ThreadManagerTest, StopFreesObjectsThatWaitOnTheirThreads) {
    manager_.Start();
    std::vector<std::weak_ptr<WaitingObject>> waiting;
    for (const auto& thread : {manager_.network_thread, manager_.logic_thread,
                               manager_.GetGenericThread("TempFileCleaner")}) {
        waiting.push_back(RunOn(thread, [&] { return WaitingObject::StartOn(thread); }));
    }
    Stop();
    for (const auto& object : waiting) {
        EXPECT_TRUE(object.expired());
    }
    manager_.network_thread->Post([] { FAIL() << "ran after stop"; });
}

// The system refuses a worker's loop its descriptors: the start ends with
// which worker and why, and the workers started before it are stopped and
// let go, their descriptors given back.
TEST_F(ThreadManagerTest, AWorkerRefusedItsDescriptorsEndsTheStartAndGivesBackTheOthers) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    // This thread's log stream made, and the log's file open, before the
    // shortage: the sanitizers' checks of a new object need a descriptor of
    // their own, and the stop's lines are logged.
    LogRecord() << "before the shortage";
    ASSERT_TRUE(FlushLogging());
    const std::size_t before = OpenDescriptors();
    std::optional<ThreadRefusal> refused;
    {
        // Each worker's loop takes three (epoll, its interrupter, its timer):
        // room for two workers, not the third.
        test::DescriptorShortage shortage(7);
        refused = manager_.TryStart();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->thread, "ReceiveMessageThread");
    EXPECT_NE(refused->reason.find("Too many open files"), std::string::npos) << refused->reason;
    EXPECT_EQ(OpenDescriptors(), before);
    for (const auto* slot : {&manager_.ui_thread, &manager_.logic_thread, &manager_.send_message_thread,
                             &manager_.receive_message_thread, &manager_.send_file_thread,
                             &manager_.receive_file_thread, &manager_.network_thread}) {
        EXPECT_FALSE(*slot);
    }
}

// A generic thread the system refuses does not fail the job that asked for
// it: the job shares the least loaded one there is, or the UIThread while
// the pool is empty, and the refusal is logged.
TEST_F(ThreadManagerTest, AGenericThreadTheSystemRefusesIsSharedFromThoseThereAre) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    ASSERT_FALSE(manager_.TryStart());
    // The log's file open before the shortage: the log thread opens it with
    // the first line it writes, which on a loaded machine may come inside it.
    LogRecord() << "before the shortage";
    ASSERT_TRUE(FlushLogging());
    {
        test::DescriptorShortage shortage(0);
        EXPECT_EQ(manager_.GetGenericThread("TempFileCleaner"), manager_.ui_thread);
    }
    const auto first = manager_.GetGenericThread("TempFileCleaner");
    ASSERT_NE(first, manager_.ui_thread);
    {
        test::DescriptorShortage shortage(0);
        EXPECT_EQ(manager_.GetGenericThread("AvatarManager"), first);
    }
    Stop();
    auto texts = log_.Texts();
    std::vector<std::string> refusals;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(refusals),
                 [](const std::string& t) { return t.rfind("The system refused", 0) == 0; });
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].rfind("The system refused a generic thread for TempFileCleaner: ", 0), 0u);
    EXPECT_EQ(refusals[1].rfind("The system refused a generic thread for AvatarManager: ", 0), 0u);
    EXPECT_NE(refusals[1].find("Too many open files. Sharing one."), std::string::npos);
}

TEST_F(ThreadManagerTest, TasksQueuedAtStopAreDiscarded) {
    manager_.Start();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<int> runs{0};
    manager_.logic_thread->Post([&] {
        entered.set_value();
        release.get_future().wait();
    });
    manager_.logic_thread->Post([&] { ++runs; });
    manager_.ui_thread->Post([&] { ++runs; });
    entered.get_future().wait();
    // Released once Stop has stopped the loop, whatever the machine's load.
    auto io = manager_.logic_thread->GetIoService();
    std::thread releaser([&] {
        while (!io->stopped()) {
            std::this_thread::yield();
        }
        release.set_value();
    });
    Stop();
    releaser.join();
    PumpMainLoop();
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace taliq::base
