#pragma once

// A message-only window and the per-thread message queue that feeds it.
//
// A window belongs to the thread that created it; messages posted to it wait in
// that thread's queue and are dispatched, in posting order, by the thread's
// message loop. A message whose window was destroyed before dispatch is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace taliq::platform {

using WindowHandle = std::uintptr_t;  // 0 is no window
using WindowProc =
    std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t)>;

inline constexpr std::uint32_t kWmUser = 0x0400;

class MessageLoop;

// Creates a window bound to the calling thread's message loop.
WindowHandle CreateMessageWindow(WindowProc proc);

// Returns false when the handle names no window.
bool DestroyMessageWindow(WindowHandle window);

// Queues a message for the window's thread; false when there is no such window.
// Safe from any thread.
bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                       std::intptr_t lparam);

// The message loop of one thread. Quit may be called from any thread (a signal
// watcher ends the main thread's loop this way).
class MessageLoop {
public:
    // The calling thread's loop, made on first use.
    static std::shared_ptr<MessageLoop> Current();

    // Dispatches messages until Quit; returns the code given to Quit.
    int Run();

    // Dispatches what is queued, waiting up to `wait` for the first message;
    // returns the number of messages dispatched. Used where a thread pumps
    // between other work (and by tests).
    int RunPending(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    void Quit(int code = 0);

    // Called (on the posting thread, after the message is queued) for every
    // post, so a thread that runs another loop (the wizard's GTK loop) can
    // schedule RunPending there. Set before posts can arrive.
    void SetWakeHandler(std::function<void()> wake);

    struct Impl;
    explicit MessageLoop(std::unique_ptr<Impl> impl);
    ~MessageLoop();

private:
    std::unique_ptr<Impl> impl_;
    friend bool PostWindowMessage(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t);
};

}  // namespace taliq::platform
