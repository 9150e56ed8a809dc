#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "common/base/thread/thread.h"

namespace taliq::base {

// An operating-system thread that runs its own I/O loop until told to stop.
// Timers and sockets made on GetIoService() complete on this thread.
class AsioThread : public Thread {
public:
    explicit AsioThread(std::string name);
    // Stops, joins and releases a thread that is still running.
    ~AsioThread() override;

    void Stop() override;
    void Finish() override;
    void Join() override;
    void Release() override;
    void Post(Task task) override;
    std::shared_ptr<IoService> GetIoService() override;
    ThreadId Run() override;

private:
    struct Loop;
    std::mutex mutex_;
    std::shared_ptr<Loop> loop_;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace taliq::base
