/*
 * Turns blocked signals into service control numbers and passes them to a handler, one at a time,
 * on the thread that runs the wait loop. Blocking and waiting use one and the same signal set.
 * Stopping sets a flag and then wakes the loop with a signal of its own.
 */
#include "platform/service_control/control_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/service_control/service_control.h"

namespace taliq::platform {
namespace {

constexpr int kWakeSignal = SIGUSR1;

sigset_t ControlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPWR);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, kWakeSignal);
    return set;
}

}  // namespace

void BlockControlSignals() {
    sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Ignoring holds for the whole process, unlike the mask: a write to a closed pipe or socket
    // then fails with EPIPE instead of ending the process.
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::uint32_t ControlFromSignal(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
        case SIGINT:
            return kServiceControlStop;
        case SIGPWR:
            return kServiceControlShutdown;
        case SIGHUP:
            return kServiceControlHangUp;
        case SIGUSR2:
            return kServiceControlUser;
        default:
            return 0;
    }
}

ControlSignalWatcher::ControlSignalWatcher(Handler handler) : handler_(std::move(handler)) {}

ControlSignalWatcher::~ControlSignalWatcher() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ControlSignalWatcher::Run() {
    // The signals must be blocked here for sigwait to take them.
    sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Stored before the flag is read, while Stop sets the flag before it reads this field. Either
    // the loop sees the flag or Stop finds a thread to wake, so a stop before the wait is not
    // lost.
    waiting_thread_.store(static_cast<unsigned long>(pthread_self()));
    while (!stopping_.load()) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) {
            continue;
        }
        // The wake signal never reaches the handler; it only leads back to the test of stopping_.
        if (signal_number == kWakeSignal) {
            continue;
        }
        if (const std::uint32_t control = ControlFromSignal(signal_number); control != 0) {
            handler_(control);
        }
    }
    waiting_thread_.store(0);
}

std::error_code ControlSignalWatcher::StartThread() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

void ControlSignalWatcher::Stop() {
    stopping_.store(true);
    const unsigned long waiting = waiting_thread_.load();
    if (waiting != 0) {
        // Blocked in every thread: it stays pending until the waiter takes it.
        pthread_kill(static_cast<pthread_t>(waiting), kWakeSignal);
    }
}

}  // namespace taliq::platform
