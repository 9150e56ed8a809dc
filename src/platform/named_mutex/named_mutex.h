#pragma once

// A machine-wide named mutex: flock on a lock file under <machine root>/run/
// (between processes) together with an in-process recursive mutex (flock works
// per open file, a Windows mutex per thread). Objects with the same name share
// one lock, in this process and across processes. As with a Windows mutex the
// owning thread may lock again; each Lock needs its Unlock.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::platform {

class NamedMutex {
public:
    // Creates or opens the lock. On failure valid() is false, error() tells
    // why, and Lock/TryLock return false at once.
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool valid() const { return shared_ != nullptr; }
    const std::error_code& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Waits without time-out.
    bool Lock();
    bool TryLock();
    void Unlock();

    // The lock file's name for a mutex name: "Global\..." and every byte
    // outside [A-Za-z0-9._-] are percent-escaped, so distinct names never share
    // a file. Empty when the name is empty or too long for a file name.
    static std::string FileNameFor(std::string_view name);

    struct Shared;

private:
    std::string name_;
    std::error_code error_;
    std::shared_ptr<Shared> shared_;
};

// Holds a NamedMutex for its scope (when the lock could be taken).
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), locked_(mutex.Lock()) {}
    ~NamedMutexLock() {
        if (locked_) {
            mutex_.Unlock();
        }
    }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool locked() const { return locked_; }

private:
    NamedMutex& mutex_;
    bool locked_;
};

}  // namespace taliq::platform
