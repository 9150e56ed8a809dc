/*
 * Carries messages from any thread to the thread that created the target window. Posting looks the
 * handle up in one process-wide table, finds the owner's loop and appends to its queue; the owner
 * takes messages off in Run or RunPending and calls the window's procedure. The table has one lock
 * and each loop has its own, and neither is held while a procedure or wake handler runs, so both
 * may call back into these functions.
 */
#include "platform/message_loop/message_loop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace taliq::platform {

struct Message {
    WindowHandle window;
    std::uint32_t id;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

struct MessageLoop::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    // Optional, so a pending quit with code 0 differs from no quit at all.
    std::optional<int> quit_code;
    std::shared_ptr<std::function<void()>> wake_handler;

    void Push(const Message& message) {
        std::shared_ptr<std::function<void()>> handler;
        {
            std::lock_guard lock(mutex);
            queue.push_back(message);
            // The copy keeps the handler alive if SetWakeHandler replaces it meanwhile. It is
            // called after the lock is released because it may need this mutex again, for example
            // through RunPending.
            handler = wake_handler;
        }
        wake.notify_one();
        if (handler) {
            (*handler)();
        }
    }
};

namespace {

struct WindowEntry {
    // Weak, since the table is never destroyed: a strong reference would keep an ended thread's
    // loop and queue alive. Once the loop is gone, posting to the window returns false.
    std::weak_ptr<MessageLoop> loop;
    std::shared_ptr<WindowProc> proc;
};

struct WindowTable {
    std::mutex mutex;
    // Incremented before use, so the first handle is 1 and 0 stays free to mean no window.
    WindowHandle last = 0;
    std::map<WindowHandle, WindowEntry> windows;
};

// Never destroyed: threads still running while the process exits may post.
WindowTable& Windows() {
    static WindowTable* const table = new WindowTable;
    return *table;
}

// Returns shared ownership, so a procedure that destroys its own window stays alive until its call
// returns.
std::shared_ptr<WindowProc> FindProc(WindowHandle window) {
    auto& table = Windows();
    std::lock_guard lock(table.mutex);
    auto it = table.windows.find(window);
    return it == table.windows.end() ? nullptr : it->second.proc;
}

void Dispatch(const Message& message) {
    // The procedure runs without the table lock, so it may create, destroy or post.
    if (auto proc = FindProc(message.window)) {
        (*proc)(message.window, message.id, message.wparam, message.lparam);
    }
}

}  // namespace

MessageLoop::MessageLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageLoop::~MessageLoop() = default;

std::shared_ptr<MessageLoop> MessageLoop::Current() {
    thread_local std::shared_ptr<MessageLoop> loop =
        std::make_shared<MessageLoop>(std::make_unique<Impl>());
    return loop;
}

int MessageLoop::Run() {
    for (;;) {
        Message message;
        {
            std::unique_lock lock(impl_->mutex);
            impl_->wake.wait(lock, [&] { return impl_->quit_code || !impl_->queue.empty(); });
            // Quit is checked before the queue: messages still waiting stay there for a later Run
            // or RunPending. Clearing the code lets the loop run again.
            if (impl_->quit_code) {
                int code = *impl_->quit_code;
                impl_->quit_code.reset();
                return code;
            }
            message = impl_->queue.front();
            impl_->queue.pop_front();
        }
        Dispatch(message);
    }
}

int MessageLoop::RunPending(std::chrono::milliseconds wait) {
    int dispatched = 0;
    {
        std::unique_lock lock(impl_->mutex);
        // The time limit covers the first message only. The loop below then goes on until the
        // queue is empty, so messages posted by the procedures it calls are dispatched and counted
        // too.
        impl_->wake.wait_for(lock, wait, [&] { return !impl_->queue.empty(); });
    }
    for (;;) {
        Message message;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->queue.empty()) {
                return dispatched;
            }
            message = impl_->queue.front();
            impl_->queue.pop_front();
        }
        Dispatch(message);
        ++dispatched;
    }
}

void MessageLoop::SetWakeHandler(std::function<void()> wake) {
    std::lock_guard lock(impl_->mutex);
    impl_->wake_handler = wake ? std::make_shared<std::function<void()>>(std::move(wake)) : nullptr;
}

void MessageLoop::Quit(int code) {
    {
        std::lock_guard lock(impl_->mutex);
        // Kept until a Run consumes it, so a Quit made before Run starts makes that Run return at
        // once.
        impl_->quit_code = code;
    }
    impl_->wake.notify_all();
}

WindowHandle CreateMessageWindow(WindowProc proc) {
    auto& table = Windows();
    std::lock_guard lock(table.mutex);
    WindowHandle handle = ++table.last;
    table.windows[handle] =
        WindowEntry{MessageLoop::Current(), std::make_shared<WindowProc>(std::move(proc))};
    return handle;
}

bool DestroyMessageWindow(WindowHandle window) {
    auto& table = Windows();
    std::lock_guard lock(table.mutex);
    return table.windows.erase(window) > 0;
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                       std::intptr_t lparam) {
    std::shared_ptr<MessageLoop> loop;
    {
        auto& table = Windows();
        std::lock_guard lock(table.mutex);
        auto it = table.windows.find(window);
        if (it == table.windows.end()) {
            return false;
        }
        loop = it->second.loop.lock();
    }
    if (!loop) {
        return false;
    }
    loop->impl_->Push(Message{window, message, wparam, lparam});
    return true;
}

}  // namespace taliq::platform
