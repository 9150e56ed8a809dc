/*
 * Turns an eventfd into a wake-up signal: a write to its counter makes the descriptor readable,
 * and it stays so until the counter is drained. Signalling and draining take the same mutex, while
 * the check only polls.
 */
#include "cdn/comm/socket_select.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SocketBreaker::SocketBreaker() : mFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (mFd < 0) {
        mResult = false;
        mError = errno;
        __ASSERTF(__FILE__, __LINE__, __PRETTY_FUNCTION__, "ret", "%d, %s", mError,
                  std::strerror(mError));
    }
}

SocketBreaker::~SocketBreaker() {
    if (mFd >= 0)
        ::close(mFd);
}

bool SocketBreaker::Break() {
    ScopedLock lock(mMutex);
    uint64_t one = 1;
    ssize_t written = mFd < 0 ? -1 : ::write(mFd, &one, sizeof(one));
    // A full counter (EAGAIN) still leaves the event signalled.
    mResult = written == static_cast<ssize_t>(sizeof(one)) || (written < 0 && errno == EAGAIN);
    if (!mResult) {
        mError = mFd < 0 ? EBADF : errno;
        __ASSERTF(__FILE__, __LINE__, __PRETTY_FUNCTION__, "ret", "%d, %s", mError,
                  std::strerror(mError));
    }
    return mResult;
}

void SocketBreaker::Clear() {
    ScopedLock lock(mMutex);
    uint64_t value = 0;
    if (mFd >= 0) {
        // One read takes the whole counter and resets it, so several signals collapse into one.
        // The next read fails with EAGAIN, as the descriptor is non-blocking, and ends the loop.
        while (::read(mFd, &value, sizeof(value)) > 0) {
        }
    }
}

bool SocketBreaker::IsBreak() {
    if (mFd < 0)
        return false;
    pollfd entry{mFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}
