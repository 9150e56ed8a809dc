/*
 * Holds what all kinds of thread share: the start sequence, which relies on the derived class's
 * Run and Post, and a per-thread mark that says whether blocking is allowed.
 */
#include "common/base/thread/thread.h"

#include <boost/system/system_error.hpp>
#include <system_error>

namespace taliq::base {

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() = default;

void Thread::Start() {
    id_ = Run();
    // Must follow Run, since the derived threads drop what is posted before it.
    Post([name = name_] { SetThreadName(name); });
}

std::optional<ThreadRefusal> Thread::TryStart() {
    try {
        Start();
    } catch (const std::system_error& error) {
        // No thread to be had.
        return ThreadRefusal{name_, error.what()};
    } catch (const boost::system::system_error& error) {
        // No descriptor for the thread's loop.
        return ThreadRefusal{name_, error.what()};
    }
    return std::nullopt;
}

void SetThreadName(const std::string& name) {
    platform::SetCurrentThreadName(name);
}

namespace {
// One flag per thread, so marking one leaves the others free to block.
thread_local bool t_non_blocking = false;
}

void MarkCurrentThreadNonBlocking() {
    t_non_blocking = true;
}

bool CurrentThreadMayBlock() {
    return !t_non_blocking;
}

}  // namespace taliq::base
