#include "common/base/thread/ui_thread.h"

namespace taliq::base {

UIThread::UIThread(std::string name) : Thread(std::move(name)) {}

UIThread::~UIThread() {
    if (window_ != 0) {
        platform::DestroyMessageWindow(window_);
    }
}

ThreadId UIThread::Run() {
    // The window holds the thread weakly: a message dispatched after the
    // UIThread is gone finds nothing to run.
    std::weak_ptr<Thread> weak = weak_from_this();
    const platform::WindowHandle window = platform::CreateMessageWindow([weak](platform::WindowHandle, std::uint32_t message,
                                                   std::uintptr_t,
                                                   std::intptr_t lparam) -> std::intptr_t {
        if (message != kTaskMessage) {
            return 0;
        }
        if (auto self = std::static_pointer_cast<UIThread>(weak.lock())) {
            self->DispatchTask(static_cast<std::int32_t>(lparam));
        }
        return 0;
    });
    {
        // Posts from other threads read the window under this lock.
        std::lock_guard lock(mutex_);
        window_ = window;
        running_ = true;
    }
    return platform::CurrentThreadId();
}

void UIThread::Post(Task task) {
    std::int32_t task_id;
    platform::WindowHandle window;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        task_id = ++last_task_id_;
        tasks_.emplace(task_id, std::move(task));
        window = window_;
    }
    platform::PostWindowMessage(window, kTaskMessage, 0, task_id);
}

void UIThread::DispatchTask(std::int32_t task_id) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(task_id);
        if (it == tasks_.end()) {
            return;
        }
        task = std::move(it->second);
        tasks_.erase(it);
    }
    if (task) {
        task();
    }
}

void UIThread::Stop() {
    platform::WindowHandle window;
    std::map<std::int32_t, Task> dropped;
    {
        std::lock_guard lock(mutex_);
        window = window_;
        window_ = 0;
        running_ = false;
        dropped.swap(tasks_);
    }
    // A post that read the window before this point finds it gone and its
    // message is dropped; the dropped tasks are released outside the lock.
    if (window != 0) {
        platform::DestroyMessageWindow(window);
    }
}

void UIThread::Finish() {
    Stop();
}

}  // namespace taliq::base
