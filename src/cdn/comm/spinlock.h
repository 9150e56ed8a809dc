/*
 * A small lock for short sections, taken by compare-and-swap with acquire order and freed by a
 * release store, so the next holder sees what was written under it. It is not recursive: a thread
 * that locks it twice spins forever.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// One word, 0 free and 1 held. Lock backs off with 2, 4 and 8 pauses, then
// yields the processor and starts again.
class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    bool trylock() {
        // A failed exchange overwrites this with the value it saw, so it must start at 0 on each
        // try.
        uint32_t expected = 0;
        return mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    bool lock() {
        for (uint32_t spins = 2; !trylock();) {
            if (spins >= 16) {
                std::this_thread::yield();
                spins = 2;
                continue;
            }
            for (uint32_t i = 0; i < spins; ++i)
                pause();
            spins <<= 1;
        }
        return true;
    }

    bool unlock() {
        mState.store(0, std::memory_order_release);
        return true;
    }

private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> mState{0};
};
