#pragma once

// The thread wrapper every transport thread runs in, and the library's single
// timer thread with its three slots: 0 the upload media service, 1 the
// download media service, 2 the pack service's dispatch timer.

#include <atomic>
#include <cstdint>

#include "cdn/comm/kyt_thread.h"

class IThreadEntry {
public:
    virtual void onThreadRun() = 0;
    virtual ~IThreadEntry() {}
};

// Calls the entry's onThreadRun again and again while running is set.
// Started once; stopped by its owner with stop() (clear running, wait).
class CNativeThread : public KyTinyLib::IKyTThreadEntry {
public:
    explicit CNativeThread(IThreadEntry* entry);
    ~CNativeThread() override;

    // Does nothing when started before.
    void start();
    // Clears running and waits for the thread; at once from the thread itself.
    void stop();
    void clearRunning() { mRunning.store(false); }
    bool isRunning() const { return mRunning.load(); }
    bool isStarted() const { return mThread.started(); }

    void run(void* argument) override;

private:
    KyTinyLib::KyTThread mThread;
    std::atomic<bool> mRunning{false};
    IThreadEntry* mEntry;
};

class ITimerEntry {
public:
    virtual void onTimer(int32_t userValue) = 0;
    virtual ~ITimerEntry() {}
};

constexpr uint32_t kTimerSlotMarker = 0x5AEFFEA5;
constexpr int kTimerSlotCount = 3;
enum TimerSlotIndex { kUploadTimerSlot = 0, kDownloadTimerSlot = 1, kDispatchTimerSlot = 2 };

// The first call starts the timer thread and clears the slots; later calls do
// nothing.
void startTimerThread();
bool isTimerThreadStarted();
// Registers a slot, inactive. False for an index outside 0 to 2.
bool registerTimerSlot(int index, int64_t intervalMs, ITimerEntry* target, int32_t userValue);
// Switching on also sets the last fire time to now (postponing the next tick).
void setTimerSlotActive(int index, bool active);
bool isTimerSlotActive(int index);
