#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "common/base/thread/thread.h"
#include "platform/message_loop/message_loop.h"

namespace taliq::base {

// The program's main thread, adopted by Run. Tasks reach it through a
// message-only window, so they run inside the thread's message loop
// (platform::MessageLoop::Run on the main thread).
class UIThread : public Thread {
public:
    static constexpr std::uint32_t kTaskMessage = platform::kWmUser + 3;

    explicit UIThread(std::string name);
    ~UIThread() override;

    void Stop() override;
    void Finish() override;
    void Join() override {}
    void Post(Task task) override;
    std::shared_ptr<IoService> GetIoService() override { return nullptr; }
    ThreadId Run() override;

private:
    void DispatchTask(std::int32_t task_id);

    std::mutex mutex_;
    std::int32_t last_task_id_ = 0;
    std::map<std::int32_t, Task> tasks_;
    bool running_ = false;
    platform::WindowHandle window_ = 0;
};

}  // namespace taliq::base
