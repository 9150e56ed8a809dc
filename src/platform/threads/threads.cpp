/*
 * Fetches the calling thread's kernel id once per thread and sets its name.
 */
#include "platform/threads/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace taliq::platform {

ThreadId CurrentThreadId() {
    thread_local const ThreadId id = static_cast<ThreadId>(::syscall(SYS_gettid));
    return id;
}

void SetCurrentThreadName(std::string_view name) {
    // Linux refuses a longer name outright instead of shortening it, hence the cut.
    constexpr std::size_t kMaxBytes = 15;
    std::string cut(name.substr(0, kMaxBytes));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace taliq::platform
