/*
 * Checks the per-thread message loop: windows receive posted messages on the thread that made
 * them, in order, and the loop can be ended or watched from elsewhere. Posting works from another
 * thread, but nothing is dispatched until the owning thread calls RunPending() or Run(). The tests
 * on one thread share its loop, so each should leave no message or handler behind.
 */
#include "platform/message_loop/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/threads/threads.h"

namespace taliq::platform {
namespace {

using namespace std::chrono_literals;

TEST(MessageLoop, DispatchesInPostingOrderOnTheOwningThread) {
    std::vector<std::intptr_t> seen;
    ThreadId owner = CurrentThreadId();
    bool wrong_thread = false;
    WindowHandle window = CreateMessageWindow(
        [&](WindowHandle, std::uint32_t message, std::uintptr_t, std::intptr_t lparam) {
            // |= keeps a single wrong dispatch visible to the check at the end.
            wrong_thread |= CurrentThreadId() != owner;
            if (message == kWmUser) {
                seen.push_back(lparam);
            }
            return std::intptr_t{0};
        });
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            PostWindowMessage(window, kWmUser, 0, i);
        }
    });
    // With the poster finished, all 100 messages are queued and the count returned below is exact.
    other.join();
    EXPECT_EQ(MessageLoop::Current()->RunPending(), 100);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_FALSE(wrong_thread);
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageLoop, MessagesToADestroyedWindowAreDropped) {
    int calls = 0;
    WindowHandle window = CreateMessageWindow([&](auto, auto, auto, auto) {
        ++calls;
        return std::intptr_t{0};
    });
    // This post succeeds because the window still exists; destroying it must then discard the
    // queued message, so calls stays 0.
    EXPECT_TRUE(PostWindowMessage(window, kWmUser, 0, 0));
    EXPECT_TRUE(DestroyMessageWindow(window));
    EXPECT_FALSE(PostWindowMessage(window, kWmUser, 0, 0));
    MessageLoop::Current()->RunPending();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(DestroyMessageWindow(window));
}

TEST(MessageLoop, QuitFromAnotherThreadEndsRun) {
    auto loop = MessageLoop::Current();
    std::thread quitter([loop] {
        // The delay gives Run() time to start waiting, so that Quit() has to wake it.
        std::this_thread::sleep_for(10ms);
        loop->Quit(7);
    });
    EXPECT_EQ(loop->Run(), 7);
    quitter.join();
}

TEST(Threads, NameIsCutToFifteenBytes) {
    std::string comm;
    // Uses a thread of its own so that the test runner's name is not changed.
    std::thread worker([&] {
        SetCurrentThreadName("ReceiveMessageThread");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        comm = name;
    });
    worker.join();
    // Linux allows 16 bytes with the terminator, so the 20-byte name loses its last five.
    EXPECT_EQ(comm, "ReceiveMessageT");
}

}  // namespace
}  // namespace taliq::platform

namespace taliq::platform {
namespace {

TEST(MessageLoop, TheWakeHandlerHearsOfEveryPostUntilCleared) {
    auto loop = MessageLoop::Current();
    // Atomic because the handler can run on the posting thread.
    std::atomic<int> wakes = 0;
    WindowHandle window = CreateMessageWindow([](auto, auto, auto, auto) { return std::intptr_t{0}; });
    loop->SetWakeHandler([&] { ++wakes; });
    std::thread other([&] {
        PostWindowMessage(window, kWmUser, 0, 1);
        PostWindowMessage(window, kWmUser, 0, 2);
    });
    other.join();
    // Already 2 before RunPending(): wakes are counted at the post, not at the dispatch.
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(loop->RunPending(), 2);
    // The handler refers to the local wakes, so it must not stay in the loop after the test.
    loop->SetWakeHandler(nullptr);
    PostWindowMessage(window, kWmUser, 0, 3);
    EXPECT_EQ(wakes, 2);
    loop->RunPending();
    DestroyMessageWindow(window);
}

}  // namespace
}  // namespace taliq::platform
