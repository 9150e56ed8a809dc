#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/ipc/interprocess_message.h"

namespace taliq::platform {
class EventWaiter;
class MailslotReader;
}  // namespace taliq::platform

namespace taliq::base {

class Thread;

// The reading end of one queue: creates the queue's mailslot (one reader per
// queue), waits for the queue's event on the dispatch thread's I/O loop and
// then drains the mailslot, calling every handler for every record.
class InterprocessMessageReceiver
    : public std::enable_shared_from_this<InterprocessMessageReceiver> {
public:
    // `dispatch_thread` must have an I/O loop (an AsioThread) and be running.
    InterprocessMessageReceiver(const std::string& queue_name,
                                std::shared_ptr<Thread> dispatch_thread);
    ~InterprocessMessageReceiver();

    InterprocessMessageReceiver(const InterprocessMessageReceiver&) = delete;
    InterprocessMessageReceiver& operator=(const InterprocessMessageReceiver&) = delete;

    // Discards what was written before, then starts waiting. Call once.
    void Start();
    // Any thread. Records that arrived since Start while no handler was
    // registered are delivered to the first handler(s) on the dispatch thread.
    void AddHandler(InterprocessMessageHandler handler);
    // Cancels the wait and closes the event; the receiver is released once the
    // cancelled wait has completed.
    void Close();

    const std::string& mailslot_name() const { return mailslot_name_; }

    // Records kept for a handler that is not registered yet, at most.
    static constexpr std::size_t kMaxPendingRecords = 1024;

private:
    void ArmWait();
    void OnSignalled(bool cancelled);
    void FlushPending();
    // Reads the next record from this user; false when the mailslot is empty.
    bool ReadRecord(InterprocessMessage& record);
    void Deliver(const std::vector<InterprocessMessageHandler>& handlers,
                 const InterprocessMessage& record);

    std::shared_ptr<Thread> dispatch_thread_;
    std::string mailslot_name_;
    std::unique_ptr<platform::MailslotReader> mailslot_;
    std::shared_ptr<platform::EventWaiter> waiter_;
    std::mutex mutex_;
    std::vector<InterprocessMessageHandler> handlers_;
    std::deque<InterprocessMessage> pending_;
};

}  // namespace taliq::base
