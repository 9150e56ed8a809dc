// Upload packs made ahead: a pack is used only for exactly the blocks it was
// made for, a take waits for a worker that is making it, slots run side by
// side, and stop waits for what is being made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cdn/media/pack_ahead.h"
#include "support/wait.h"

namespace {

// A maker that records its calls and can be held until released.
class Maker {
public:
    MadePack operator()(int32_t first, int32_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.push_back({first, count});
        ++mRunning;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return !mHold; });
        --mRunning;
        MadePack made;
        made.data.assign(static_cast<size_t>(count), static_cast<uint8_t>(first));
        made.md5 = std::to_string(first) + "+" + std::to_string(count);
        return made;
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = on;
        mChanged.notify_all();
    }
    // Waits (real time, generously) until `count` calls are running at once.
    bool waitRunning(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mRunning >= count; });
    }
    std::vector<std::pair<int32_t, int32_t>> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHold = false;
    int mRunning = 0;
    std::vector<std::pair<int32_t, int32_t>> mCalls;
};

CPackAhead::Maker use(Maker& maker) {
    return [&maker](int32_t first, int32_t count) { return maker(first, count); };
}

TEST(PackAheadTest, APackIsUsedOnlyForTheBlocksItWasMadeFor) {
    struct Case {
        const char* name;
        int32_t startFirst, startCount;
        int32_t takeFirst, takeCount;
        bool taken;
    };
    const Case cases[] = {
        {"same run", 7, 7, 7, 7, true},
        {"another start", 7, 7, 14, 7, false},
        {"a shorter run (the server holds a block of it)", 7, 7, 7, 3, false},
    };
    for (const Case& c : cases) {
        Maker maker;
        CPackAhead ahead(use(maker), 4);
        ahead.start(2, c.startFirst, c.startCount);
        MadePack made;
        EXPECT_EQ(c.taken, ahead.take(2, c.takeFirst, c.takeCount, made)) << c.name;
        if (c.taken) {
            EXPECT_EQ(std::vector<uint8_t>(7, 7), made.data) << c.name;
            EXPECT_EQ("7+7", made.md5) << c.name;
        }
        // The slot is empty afterwards either way.
        EXPECT_FALSE(ahead.take(2, c.startFirst, c.startCount, made)) << c.name;
        ahead.stop();
        for (const auto& call : maker.calls())
            EXPECT_EQ(std::make_pair(c.startFirst, c.startCount), call) << c.name;
    }
}

TEST(PackAheadTest, ANewStartDropsWhatTheSlotHeld) {
    Maker maker;
    CPackAhead ahead(use(maker), 1);
    maker.hold(true);
    ahead.start(0, 100, 7);  // taken by the one worker, held
    ASSERT_TRUE(maker.waitRunning(1));
    ahead.start(0, 0, 7);  // queued behind it ...
    ahead.start(0, 7, 7);  // ... and replaced before any worker began it
    maker.hold(false);
    MadePack made;
    ASSERT_TRUE(ahead.take(0, 7, 7, made));
    EXPECT_EQ(std::vector<uint8_t>(7, 7), made.data);
    ahead.stop();
    for (const auto& call : maker.calls())
        EXPECT_NE(0, call.first) << "a dropped run is never made";
}

TEST(PackAheadTest, ATakeWaitsForTheWorkerMakingItsPack) {
    Maker maker;
    CPackAhead ahead(use(maker), 2);
    maker.hold(true);
    ahead.start(1, 21, 7);
    ASSERT_TRUE(maker.waitRunning(1));
    auto taken = std::async(std::launch::async, [&] {
        MadePack made;
        bool ok = ahead.take(1, 21, 7, made);
        return std::make_pair(ok, made.data);
    });
    EXPECT_EQ(std::future_status::timeout, taken.wait_for(std::chrono::milliseconds(20)));
    maker.hold(false);
    auto [ok, data] = taken.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::vector<uint8_t>(7, 21), data);
    EXPECT_EQ(1u, maker.calls().size()) << "made once, by the worker";
}

TEST(PackAheadTest, SlotsAreMadeSideBySide) {
    Maker maker;
    CPackAhead ahead(use(maker), 4);
    maker.hold(true);
    for (int32_t slot = 0; slot < 4; ++slot)
        ahead.start(slot, slot * 100, 7);
    EXPECT_TRUE(maker.waitRunning(4)) << "one worker per slot";
    maker.hold(false);
    for (int32_t slot = 0; slot < 4; ++slot) {
        MadePack made;
        ASSERT_TRUE(ahead.take(slot, slot * 100, 7, made));
        EXPECT_EQ(std::vector<uint8_t>(7, static_cast<uint8_t>(slot * 100)), made.data);
    }
}

TEST(PackAheadTest, StopWaitsForThePackBeingMadeAndEndsEverySlot) {
    Maker maker;
    CPackAhead ahead(use(maker), 1);
    maker.hold(true);
    ahead.start(0, 0, 7);
    ASSERT_TRUE(maker.waitRunning(1));
    ahead.start(1, 7, 7);  // queued, never begun
    auto stopped = std::async(std::launch::async, [&] { ahead.stop(); });
    // Released before the stop began, the worker would go on to the queued
    // run: the maker is let go only once the stop has dropped it.
    EXPECT_TRUE(taliq::test::WaitUntil([&] { return ahead.stopping(); }));
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(20)));
    maker.hold(false);
    stopped.get();
    MadePack made;
    EXPECT_FALSE(ahead.take(1, 7, 7, made));
    ahead.start(2, 14, 7);
    EXPECT_FALSE(ahead.take(2, 14, 7, made)) << "nothing starts after stop";
    EXPECT_EQ(1u, maker.calls().size());
}

TEST(PackAheadTest, ATakeBeforeAnyWorkerBeganMakesThePackItself) {
    Maker maker;
    CPackAhead ahead(use(maker), 1);
    maker.hold(true);
    ahead.start(0, 50, 7);  // occupies the one worker
    ASSERT_TRUE(maker.waitRunning(1));
    ahead.start(1, 60, 7);  // waits in the queue
    MadePack made;
    auto taken = std::async(std::launch::async, [&] { return ahead.take(1, 60, 7, made); });
    // The take runs the maker on its own thread: two calls run at once.
    EXPECT_TRUE(maker.waitRunning(2));
    maker.hold(false);
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(std::vector<uint8_t>(7, 60), made.data);
    ahead.stop();
    EXPECT_EQ(2u, maker.calls().size()) << "the worker skips the pack taken over";
}

}  // namespace
