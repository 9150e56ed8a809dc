/*
 * Runs a task on a native thread and keeps the state of the run in a counted record. Starting adds
 * a hold for the new thread, which drops it after the task ends, so Thread objects may vanish
 * while the task still runs. The record's spin lock guards the count, the flags and the native
 * handle. Whoever ends the run cleans up the handle: the thread detaches itself when nobody joins,
 * otherwise the joiner resets it.
 */
#include "cdn/comm/thread.h"

#include <memory>
#include <system_error>

#include "cdn/comm/mutex.h"
#include "cdn/comm/xlogger.h"
#include "platform/threads/threads.h"

typedef BaseScopedLock<SpinLock> ScopedSpinLock;

// Owns the task: target is deleted with the record, so it must come from new.
struct RunnableReference {
    explicit RunnableReference(Runnable* runnable) : target(runnable) {}
    ~RunnableReference() {
        if (count != 0)
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 == count");
        if (!isended)
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "isended");
        delete target;
        if (thread && thread->joinable()) {
            // Only reachable when the last holder is the thread itself.
            thread->detach();
        }
    }

    Runnable* target;
    int32_t count = 0;
    std::unique_ptr<std::thread> thread;
    bool isjoined = false;
    // True also before the first start, so that start may proceed and join returns at once.
    bool isended = true;
    bool isinthread = false;
    // Atomic because tid() and the wait in start read it without the lock.
    std::atomic<int64_t> tid{0};
    SpinLock splock;
};

namespace {

// The caller holds the record's lock.
void addRef(RunnableReference* ref) {
    ++ref->count;
}

// Drops one hold; the caller holds the record's lock, which this releases.
void releaseRef(RunnableReference* ref, ScopedSpinLock& lock) {
    if (!(0 < ref->count))
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 < count");
    if (!lock.islocked())
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "_lock.islocked()");
    // Decided under the lock, but the delete waits until after the unlock because the lock lives
    // inside the record.
    bool destroy = --ref->count == 0;
    lock.unlock();
    if (destroy)
        delete ref;
}

void threadBody(RunnableReference* ref) {
    ref->tid.store(taliq::platform::CurrentThreadId(), std::memory_order_release);
    ref->tid.notify_all();
    {
        // Blocks until start has stored the native handle, since start holds this lock while
        // creating the thread.
        ScopedSpinLock lock(ref->splock);
        if (ref == nullptr)
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "runableref != 0");
        if (ref->target == nullptr)
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "runableref->target != 0");
        if (ref->isinthread)
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!runableref->isinthread");
        ref->isinthread = true;
    }
    try {
        if (ref->target)
            ref->target->run();
    } catch (...) {
        // A task's exception must not end the process.
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "no exception escapes a thread");
    }
    ScopedSpinLock lock(ref->splock);
    if (ref->target == nullptr)
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "runableref->target != 0");
    if (!ref->isinthread)
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "runableref->isinthread");
    ref->isinthread = false;
    ref->isended = true;
    // With a joiner waiting, the handle must stay in place, because join is using it outside the
    // lock.
    if (!ref->isjoined && ref->thread) {
        ref->thread->detach();
        ref->thread.reset();
    }
    ref->isjoined = false;
    releaseRef(ref, lock);
}

}  // namespace

Thread::Thread(Runnable* runnable) : m_runableref(new RunnableReference(runnable)) {
    m_runableref->count = 1;
}

Thread::Thread(void (*func)(void*), void* arg) : Thread(new RunnableFunctor(func, arg)) {}

Thread::Thread(std::function<void()> func) : Thread(new RunnableFunctor(std::move(func))) {}

Thread::Thread(const Thread& other) : m_runableref(other.m_runableref) {
    ScopedSpinLock lock(m_runableref->splock);
    addRef(m_runableref);
}

// Neither stops nor waits for a run in progress.
Thread::~Thread() {
    ScopedSpinLock lock(m_runableref->splock);
    releaseRef(m_runableref, lock);
}

int Thread::start() {
    ScopedSpinLock lock(m_runableref->splock);
    if (!m_runableref->isended)
        return 0;
    // The last run has ended, but its joiner has not yet reset the handle.
    if (m_runableref->thread)
        return kErrorBusy;
    m_runableref->isended = false;
    m_runableref->isjoined = false;
    // Clears the id of an earlier run, which would otherwise end the wait below too early.
    m_runableref->tid.store(0, std::memory_order_relaxed);
    addRef(m_runableref);
    int ret = 0;
    try {
        m_runableref->thread = std::make_unique<std::thread>(threadBody, m_runableref);
    } catch (const std::system_error& error) {
        // An error code of 0 becomes -1, so a failure never looks like success.
        ret = error.code().value() ? error.code().value() : -1;
    }
    if (ret != 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "thrd_success == ret");
        m_runableref->isended = true;
        // Takes back the hold meant for the thread; this object's own hold keeps the count above
        // zero.
        --m_runableref->count;
        return ret;
    }
    RunnableReference* ref = m_runableref;
    lock.unlock();
    // The new thread publishes its kernel id before anything else, so callers
    // can file it (message queues are keyed by it) right after start.
    ref->tid.wait(0, std::memory_order_acquire);
    return 0;
}

int Thread::join() const {
    ScopedSpinLock lock(m_runableref->splock);
    if (m_runableref->isjoined) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!m_runableref->isjoined");
        return 0;
    }
    // Covers a thread never started as well as one that has already finished.
    if (m_runableref->isended)
        return 0;
    if (m_runableref->thread && m_runableref->thread->get_id() == std::this_thread::get_id()) {
        return kErrorDeadlock;
    }
    // Set before unlocking so that the ending thread leaves the handle alone and native stays
    // valid.
    m_runableref->isjoined = true;
    std::thread* native = m_runableref->thread.get();
    // The ending thread needs this lock to finish, so joining while holding it would never return.
    lock.unlock();
    if (native != nullptr && native->joinable())
        native->join();
    lock.lock();
    m_runableref->thread.reset();
    // Remembered until the next start, so a second join of this run is reported.
    m_runableref->isjoined = true;
    return 0;
}

int64_t Thread::tid() const {
    return m_runableref->tid.load(std::memory_order_acquire);
}

bool Thread::isruning() const {
    ScopedSpinLock lock(const_cast<SpinLock&>(m_runableref->splock));
    return !m_runableref->isended;
}

bool Thread::isjoined() const {
    ScopedSpinLock lock(const_cast<SpinLock&>(m_runableref->splock));
    return m_runableref->isjoined;
}
