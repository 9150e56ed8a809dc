#include "cdn/net/native_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"

CNativeThread::CNativeThread(IThreadEntry* entry) : mEntry(entry) {}

CNativeThread::~CNativeThread() {
    stop();
}

void CNativeThread::start() {
    if (mThread.started())
        return;
    mRunning.store(true);
    if (!mThread.start(this, nullptr))
        mRunning.store(false);
}

void CNativeThread::stop() {
    mRunning.store(false);
    mThread.join();
}

void CNativeThread::run(void*) {
    while (mRunning.load()) {
        if (mEntry != nullptr)
            mEntry->onThreadRun();
    }
}

namespace {

struct TimerSlot {
    uint32_t marker = 0;
    int32_t index = -1;
    int64_t intervalMs = 0;
    ITimerEntry* target = nullptr;
    int32_t userValue = 0;
    bool active = false;
    int64_t lastFire = 0;
};

struct TimerTable {
    std::mutex mutex;
    TimerSlot slots[kTimerSlotCount];
    bool started = false;
};

// Never destroyed: the timer thread runs until the process ends.
TimerTable& table() {
    static TimerTable* instance = new TimerTable();
    return *instance;
}

class CTimerThreadEntry : public IThreadEntry {
public:
    void onThreadRun() override {
        for (;;) {
            int64_t now = nowMilliseconds();
            for (int i = 0; i < kTimerSlotCount; ++i) {
                ITimerEntry* target = nullptr;
                int32_t userValue = 0;
                {
                    std::lock_guard<std::mutex> lock(table().mutex);
                    TimerSlot& slot = table().slots[i];
                    if (slot.marker == kTimerSlotMarker && slot.active && slot.index == i &&
                        slot.target != nullptr && now >= slot.lastFire + slot.intervalMs) {
                        slot.lastFire = now;
                        target = slot.target;
                        userValue = slot.userValue;
                    }
                }
                if (target != nullptr)
                    target->onTimer(userValue);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(cdnNetConfig()->timerPassMs));
        }
    }
};

}  // namespace

void startTimerThread() {
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        if (table().started)
            return;
        table().started = true;
        for (auto& slot : table().slots)
            slot = TimerSlot();
    }
    // Both live as long as the process.
    static CTimerThreadEntry* entry = new CTimerThreadEntry();
    static CNativeThread* thread = new CNativeThread(entry);
    thread->start();
}

bool isTimerThreadStarted() {
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().started;
}

bool registerTimerSlot(int index, int64_t intervalMs, ITimerEntry* target, int32_t userValue) {
    if (index < 0 || index >= kTimerSlotCount)
        return false;
    std::lock_guard<std::mutex> lock(table().mutex);
    TimerSlot& slot = table().slots[index];
    slot.marker = kTimerSlotMarker;
    slot.index = index;
    slot.intervalMs = intervalMs;
    slot.target = target;
    slot.userValue = userValue;
    slot.active = false;
    slot.lastFire = 0;
    return true;
}

void setTimerSlotActive(int index, bool active) {
    if (index < 0 || index >= kTimerSlotCount)
        return;
    int64_t now = nowMilliseconds();
    std::lock_guard<std::mutex> lock(table().mutex);
    TimerSlot& slot = table().slots[index];
    slot.active = active;
    if (active)
        slot.lastFire = now;
}

bool isTimerSlotActive(int index) {
    if (index < 0 || index >= kTimerSlotCount)
        return false;
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().slots[index].active;
}
