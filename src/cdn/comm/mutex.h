/*
 * Wraps std::mutex and guards it for a scope. The guard's flag records whether it holds the lock,
 * so it can be released early or retaken, and its destructor unlocks only what is still held.
 * Locking twice through one guard is caught by that flag and does not block.
 */
#pragma once

#include <mutex>

#include "cdn/comm/xlogger.h"

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock() {
        mMutex.lock();
        return true;
    }
    bool unlock() {
        mMutex.unlock();
        return true;
    }
    bool trylock() { return mMutex.try_lock(); }
    // For Condition, which needs the std::mutex itself to wait on.
    std::mutex& native() { return mMutex; }

private:
    std::mutex mMutex;
};

// A guard of (mutex, locked flag); misuse is reported and otherwise ignored.
template <typename MutexType>
class BaseScopedLock {
public:
    explicit BaseScopedLock(MutexType& mutex, bool initiallyLock = true)
        : m_mutex(mutex), m_islocked(false) {
        if (initiallyLock)
            lock();
    }
    ~BaseScopedLock() {
        if (m_islocked)
            unlock();
    }
    BaseScopedLock(const BaseScopedLock&) = delete;
    BaseScopedLock& operator=(const BaseScopedLock&) = delete;

    bool islocked() const { return m_islocked; }

    void lock() {
        if (m_islocked) {
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!m_islocked");
            return;
        }
        m_mutex.lock();
        m_islocked = true;
    }

    void unlock() {
        if (!m_islocked) {
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "m_islocked");
            return;
        }
        m_mutex.unlock();
        m_islocked = false;
    }

    MutexType& internal() { return m_mutex; }

private:
    MutexType& m_mutex;
    // Not atomic, so a guard is for one thread only.
    bool m_islocked;
};

typedef BaseScopedLock<Mutex> ScopedLock;
