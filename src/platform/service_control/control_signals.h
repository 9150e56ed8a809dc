#pragma once

// Service controls arrive as signals: SIGTERM and SIGINT are stop, SIGPWR is
// shutdown, SIGHUP a settings change, SIGUSR2 a control the service does not
// know. The signals are
// blocked in every thread (BlockControlSignals runs before the first thread
// starts) and taken by one waiting thread, which hands each to the handler as
// its control number. SIGUSR1 is kept for ending the wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

namespace taliq::platform {

// An unknown control: 128 is the first user-defined control number.
inline constexpr std::uint32_t kServiceControlUser = 128;

// Blocks the control signals in the calling thread (and the threads it starts
// later) and ignores SIGPIPE. Call before any other thread starts.
void BlockControlSignals();

// The control number a signal stands for; 0 for a signal that is none.
std::uint32_t ControlFromSignal(int signal_number);

class ControlSignalWatcher {
public:
    using Handler = std::function<void(std::uint32_t control)>;

    explicit ControlSignalWatcher(Handler handler);
    // Stops and joins a watcher thread.
    ~ControlSignalWatcher();

    ControlSignalWatcher(const ControlSignalWatcher&) = delete;
    ControlSignalWatcher& operator=(const ControlSignalWatcher&) = delete;

    // Waits on the calling thread until Stop.
    void Run();
    // Waits on a thread of its own; the system's error when it refuses the
    // thread (nothing waits then).
    std::error_code StartThread();
    // Ends the wait; safe from any thread, also before the wait began.
    void Stop();

private:
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long> waiting_thread_{0};
    std::thread thread_;
};

}  // namespace taliq::platform
