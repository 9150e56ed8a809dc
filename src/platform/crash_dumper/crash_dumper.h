#pragma once

// The crash dumper: a handler for the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) that writes one dump file "<program>.<pid>.<seconds>.dmp" (0600)
// into the dump folder and then lets the signal end the process as it would
// have. The file appears complete or not at all (it is written as
// ".dmp.partial" and renamed). It holds the signal, the fault address, the
// registers, a backtrace and the memory map, as text.

#include <filesystem>
#include <system_error>

namespace taliq::platform {

// Installs the handler (once per process; a second call changes the folder).
// The folder must exist. False and `error` set when the handler cannot work.
bool StartCrashHandler(const std::filesystem::path& dump_folder, std::error_code& error);

inline constexpr const char* kDumpExtension = ".dmp";

// Gives the calling thread a stack of its own for the fatal-signal handler,
// so a thread that overflows its stack still leaves a dump (the handler cannot
// run on the stack that overflowed). For the life of the object; make it on
// the thread it serves, first thing in the thread's body.
class ThreadSignalStack {
public:
    ThreadSignalStack();
    ~ThreadSignalStack();

    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    bool installed_ = false;
};

}  // namespace taliq::platform
