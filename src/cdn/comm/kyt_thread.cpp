/*
 * Runs one entry object on a std::thread that can be started successfully only once and is joined
 * on destruction, since destroying a joinable std::thread ends the process.
 */
#include "cdn/comm/kyt_thread.h"

#include <system_error>

#include "cdn/comm/xlogger.h"

namespace KyTinyLib {

KyTThread::~KyTThread() {
    join();
}

int KyTThread::startRoutine(KyTThread* self) {
    if (self == nullptr || self->mEntry == nullptr)
        return 0;
    self->mEntry->run(self->mArgument);
    return 0;
}

bool KyTThread::start(IKyTThreadEntry* entry, void* argument) {
    if (mStarted)
        return false;
    // Set before the thread exists, because startRoutine reads them at once.
    mEntry = entry;
    mArgument = argument;
    try {
        mThread = std::thread(&KyTThread::startRoutine, this);
    } catch (const std::system_error&) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "thread created");
        return false;
    }
    mHandle = static_cast<int64_t>(mThread.native_handle());
    // Set only on success, so a refused start can be tried again.
    mStarted = true;
    return true;
}

void KyTThread::join() {
    if (!mThread.joinable())
        return;
    if (mThread.get_id() == std::this_thread::get_id()) {
        mThread.detach();
        return;
    }
    mThread.join();
}

}  // namespace KyTinyLib
