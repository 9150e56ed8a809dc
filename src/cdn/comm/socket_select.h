#pragma once

// The breaker that wakes a socket wait: a descriptor that a poll() watches
// beside its sockets. Break may be called from any thread; the waiting thread
// clears it after waking.

#include <cstdint>

#include "cdn/comm/mutex.h"

class SocketBreaker {
public:
    SocketBreaker();
    ~SocketBreaker();
    SocketBreaker(const SocketBreaker&) = delete;
    SocketBreaker& operator=(const SocketBreaker&) = delete;

    // Signals the event; false (with an assertion line) when that failed.
    bool Break();
    // Drains the event so the next wait blocks again.
    void Clear();
    bool IsBreak();
    // The descriptor to poll for reading; -1 when it could not be made.
    int BreakerFD() const { return mFd; }
    bool BreakerResult() const { return mResult; }
    int32_t BreakerError() const { return mError; }

private:
    int mFd = -1;
    Mutex mMutex;
    bool mResult = true;
    int32_t mError = 0;
};
