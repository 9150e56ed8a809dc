#pragma once

namespace taliq::platform {

// True when a tracer (a debugger) is attached to this process.
bool IsDebuggerPresent();

}  // namespace taliq::platform
