#pragma once

// The bare native thread object the library's thread wrapper runs on: it calls
// one entry with one argument and knows nothing else.

#include <cstdint>
#include <thread>

namespace KyTinyLib {

class IKyTThreadEntry {
public:
    virtual void run(void* argument) = 0;
    virtual ~IKyTThreadEntry() {}
};

class KyTThread {
public:
    KyTThread() = default;
    virtual ~KyTThread();
    KyTThread(const KyTThread&) = delete;
    KyTThread& operator=(const KyTThread&) = delete;

    // Starts the thread running entry->run(argument). False when it was
    // started before or the system refused the thread.
    bool start(IKyTThreadEntry* entry, void* argument);
    // Waits for the thread to end; at once when it never started or is the
    // calling thread (a thread cannot wait for itself).
    void join();
    bool started() const { return mStarted; }
    // -1 until started.
    int64_t handle() const { return mHandle; }

private:
    static int startRoutine(KyTThread* self);

    int64_t mHandle = -1;
    IKyTThreadEntry* mEntry = nullptr;
    void* mArgument = nullptr;
    bool mStarted = false;
    std::thread mThread;
};

}  // namespace KyTinyLib
