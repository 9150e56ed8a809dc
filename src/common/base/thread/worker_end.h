#pragma once

#include <thread>

#include "common/base/thread/thread.h"

namespace taliq::base {

// For a worker's destructor: a thread still running is stopped and joined,
// or detached when the destructor runs on it (it ends after its current
// task). False when it was detached: the worker's state is then the thread's.
bool EndForDestruction(Thread& worker, std::thread& thread);

// Join, except on the thread itself.
void JoinUnlessCurrent(std::thread& thread);

}  // namespace taliq::base
