#include "common/base/thread/thread.h"

namespace taliq::base {

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() = default;

void Thread::Start() {
    id_ = Run();
    Post([name = name_] { SetThreadName(name); });
}

void SetThreadName(const std::string& name) {
    platform::SetCurrentThreadName(name);
}

namespace {
thread_local bool t_non_blocking = false;
}

void MarkCurrentThreadNonBlocking() {
    t_non_blocking = true;
}

bool CurrentThreadMayBlock() {
    return !t_non_blocking;
}

}  // namespace taliq::base
