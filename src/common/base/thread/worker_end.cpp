/*
 * Ends a worker's std::thread without letting a thread join itself, which the standard library
 * reports as a deadlock error.
 */
#include "common/base/thread/worker_end.h"

namespace taliq::base {

bool EndForDestruction(Thread& worker, std::thread& thread) {
    if (!thread.joinable()) {
        return true;
    }
    // Comes before the join, which waits until the thread's function returns.
    worker.Stop();
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

void JoinUnlessCurrent(std::thread& thread) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

}  // namespace taliq::base
