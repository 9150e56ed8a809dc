#pragma once

#include <cstdint>
#include <string_view>

namespace taliq::platform {

// The kernel's numeric id of a thread (what log lines print); 0 means none.
using ThreadId = std::int64_t;

ThreadId CurrentThreadId();

// Names the calling thread for debuggers and /proc. The kernel keeps 15 bytes;
// a longer name is cut there.
void SetCurrentThreadName(std::string_view name);

}  // namespace taliq::platform
